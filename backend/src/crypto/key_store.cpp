#include "crypto/key_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "crypto/keyed_open.h"
#include "crypto/private_file.h"
#include "logging/log.h"

namespace velbrin::crypto {

namespace {

constexpr std::string_view kAppFolder = "app.velbrin.Velbrin";
constexpr std::string_view kKeyFileName = ".dbkey";
constexpr auto kLaunchReadLimit = std::chrono::seconds(3);

std::shared_ptr<spdlog::logger> log() { return logging::logger("velbrin_lib::crypto"); }

bool flatpak() { return std::getenv("FLATPAK_ID") != nullptr; }

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Set, non-empty and valid text; anything else counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir() {
  if (auto h = env_text("HOME"); h && h->front() == '/') return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  // An account with no home at all: the only folder left to name is the current one, absolute.
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// The key as stored: any valid UTF-8 content, never trimmed; anything else is unreadable.
std::optional<std::string> read_key_file(const std::filesystem::path& key_file) {
  auto bytes = read_whole_file(key_file);
  if (!bytes) return std::nullopt;
  if (!valid_utf8(*bytes)) {
    wipe(*bytes);
    return std::nullopt;
  }
  return bytes;
}

// The state file as read at launch: absent (missing or unreadable), in step, unavailable, or
// anything else (a "pending" left by an attempt that never finished included).
enum class LaunchState { Absent, InStep, Unavailable, Other };

LaunchState read_launch_state(const std::filesystem::path& key_file) {
  auto text = read_whole_file(keyring_state_path(key_file));
  if (!text) return LaunchState::Absent;
  const auto first = text->find_first_not_of(" \t\r\n\f\v");
  const std::string t =
      first == std::string::npos ? std::string() : text->substr(first, text->find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (t == "in-step") return LaunchState::InStep;
  if (t == "unavailable") return LaunchState::Unavailable;
  return LaunchState::Other;
}

void run_mirror_job(const std::string& account, const std::filesystem::path& key_file) {
  auto e = os::entry(account);
  if (!e) return;
  (void)mirror_key_file(key_file, *e);
}

void run_removal_job(const std::string& account, const std::filesystem::path& key_file) {
  auto e = os::entry(account);
  if (!e) return;
  std::error_code ec;
  if (std::filesystem::exists(key_file, ec)) {
    // A save came after the delete: the key file is the newer truth.
    (void)mirror_key_file(key_file, *e);
    return;
  }
  if (auto d = os::delete_secret(*e); !d)
    log()->info("could not remove the keyring copy of the database key: {}", d.error().message);
  std::filesystem::remove(keyring_state_path(key_file), ec);
}

}  // namespace

std::string_view keyring_state_text(KeyringState s) {
  switch (s) {
    case KeyringState::Pending: return "pending";
    case KeyringState::InStep: return "in-step";
    case KeyringState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::filesystem::path key_file_path() {
  std::filesystem::path base;
  if (auto local = env_text("LOCALAPPDATA")) {
    base = *local;
  } else if (auto state = env_text("XDG_STATE_HOME"); state && state->front() == '/') {
    base = *state;  // relative values are invalid by the XDG rules and ignored
  } else {
    base = home_dir() / ".local" / "state";
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(base, ec);
  if (ec) abs = base;
  return (abs / kAppFolder / kKeyFileName).lexically_normal();
}

std::filesystem::path keyring_state_path(const std::filesystem::path& key_file) {
  std::filesystem::path p = key_file;
  p += ".keyring";
  return p;
}

std::string keyring_account(const std::filesystem::path& key_file) { return "db-key:" + key_file.string(); }

void write_keyring_state(const std::filesystem::path& key_file, KeyringState state) {
  // A launch may mark the keyring before any key was ever saved, so the folder may be missing.
  (void)ensure_private_dir(key_file.parent_path());
  if (auto r = write_private_file(keyring_state_path(key_file), keyring_state_text(state)); !r)
    log()->warn("could not record the keyring state: {}", r.error().message);
}

std::optional<std::string> load_database_key(const std::filesystem::path& database_file) {
  const std::filesystem::path key_file = key_file_path();
  const std::string account = keyring_account(key_file);
  if (flatpak()) return read_key_file(key_file);

  LaunchState state = read_launch_state(key_file);
  if (state == LaunchState::Other) {
    write_keyring_state(key_file, KeyringState::Unavailable);
    state = LaunchState::Unavailable;
  }
  if (auto key = read_key_file(key_file)) return key;
  if (state != LaunchState::Unavailable && looks_encrypted(database_file)) {
    if (auto key = os::read_with_timeout(account, kLaunchReadLimit)) return key;
    write_keyring_state(key_file, KeyringState::Unavailable);
  }
  return std::nullopt;
}

Result<void> save_database_key(std::string_view key) {
  const std::filesystem::path key_file = key_file_path();
  (void)ensure_private_dir(key_file.parent_path());  // a failure shows up in the write
  if (auto w = write_private_file(key_file, key); !w) return fail("failed to store key: " + w.error().message);
  if (flatpak()) return ok();
  os::queue_job([account = keyring_account(key_file), key_file] { run_mirror_job(account, key_file); });
  return ok();
}

void delete_database_key() {
  const std::filesystem::path key_file = key_file_path();
  std::error_code ec;
  std::filesystem::remove(key_file, ec);
  if (flatpak()) return;
  os::queue_job([account = keyring_account(key_file), key_file] { run_removal_job(account, key_file); });
}

std::optional<Result<MirrorOutcome>> mirror_key_file(const std::filesystem::path& key_file, os::Entry& entry) {
  auto key = read_key_file(key_file);
  if (!key) return std::nullopt;
  write_keyring_state(key_file, KeyringState::Pending);
  Result<MirrorOutcome> outcome = store_and_verify(entry, *key);
  wipe(*key);
  write_keyring_state(key_file, outcome ? KeyringState::InStep : KeyringState::Unavailable);
  if (!outcome) {
    log()->info("system keyring not used for the database key ({}); the key file remains its store",
                outcome.error().message);
  } else if (*outcome == MirrorOutcome::Copied) {
    log()->info("database key copied into the system keyring (the file stays)");
  } else if (*outcome == MirrorOutcome::Rewritten) {
    log()->warn("the keyring held a different database key; rewrote it from the key file");
  }
  return outcome;
}

Result<MirrorOutcome> store_and_verify(os::Entry& entry, std::string_view key) {
  auto held = os::read_secret(entry);
  if (!held) return fail("read: " + held.error().message);
  MirrorOutcome outcome = MirrorOutcome::Copied;
  if (*held) {
    const bool same = **held == key;
    wipe(**held);
    if (same) return MirrorOutcome::InStep;
    outcome = MirrorOutcome::Rewritten;
  }
  if (auto w = os::write_secret(entry, key); !w) return fail("write: " + w.error().message);
  auto back = os::read_secret(entry);
  if (!back) return fail("read back: " + back.error().message);
  if (!*back) return fail(std::string("the write did not persist"));
  const bool same = **back == key;
  wipe(**back);
  if (!same) return fail(std::string("read back a different key"));
  return outcome;
}

}  // namespace velbrin::crypto
