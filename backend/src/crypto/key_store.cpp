#include "crypto/key_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "crypto/keyed_open.h"
#include "crypto/private_file.h"
#include "crypto/sealed_key.h"
#include "logging/log.h"

namespace velbrin::crypto {

namespace {

constexpr std::string_view kAppFolder = "app.velbrin.Velbrin";
constexpr std::string_view kKeyFileName = ".dbkey";
constexpr auto kLaunchReadLimit = std::chrono::seconds(3);
// How long a save waits for the keyring to hand out the seal key.
constexpr auto kSealLimit = std::chrono::seconds(3);
constexpr std::string_view kSealLabel = "velbrin key file seal";
// Why a key could not be sealed, as the save's error and the launch's log say it.
constexpr std::string_view kNoKeyring = "no system keyring to seal it with";
constexpr std::string_view kKeyringSilent = "the system keyring did not answer";
constexpr std::string_view kFlatpakNoKeyring = "the system keyring is not used in this sandbox (FLATPAK_ID)";

using Clock = std::chrono::steady_clock;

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

void run_mirror_job(const std::string& account, const std::filesystem::path& key_file);

// What a key file holds: the key sealed (the form this program writes), the key in the clear (an
// earlier version's form, any valid UTF-8, never trimmed), or neither (unreadable).
struct KeyFileContent {
  enum class Form { Missing, Sealed, Clear, Unreadable } form = Form::Missing;
  std::string bytes;
  KeyFileContent() = default;
  KeyFileContent(const KeyFileContent&) = delete;
  KeyFileContent& operator=(const KeyFileContent&) = delete;
  KeyFileContent(KeyFileContent&& o) noexcept : form(o.form), bytes(std::move(o.bytes)) { wipe(o.bytes); }
  ~KeyFileContent() { wipe(bytes); }
};

KeyFileContent read_key_file(const std::filesystem::path& key_file) {
  KeyFileContent c;
  auto bytes = read_whole_file(key_file);
  if (!bytes) return c;
  c.bytes = std::move(*bytes);
  wipe(*bytes);
  if (is_sealed(c.bytes)) c.form = KeyFileContent::Form::Sealed;
  else if (valid_utf8(c.bytes)) c.form = KeyFileContent::Form::Clear;
  else c.form = KeyFileContent::Form::Unreadable;
  return c;
}

// The seal key from the keyring text, wiped after parsing.
std::optional<SealKey> seal_from_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto seal = parse_seal_key(*text);
  wipe(*text);
  return seal;
}

// The key a key file holds, reading its seal key from the keyring right here (the worker's way:
// no time limit). Absent for a missing or unreadable file and for a seal that is not there.
std::optional<std::string> key_of(const KeyFileContent& c, const std::filesystem::path& key_file) {
  if (c.form == KeyFileContent::Form::Clear) return c.bytes;
  if (c.form != KeyFileContent::Form::Sealed) return std::nullopt;
  auto e = os::entry(keyring_seal_account(key_file), kSealLabel);
  if (!e) return std::nullopt;
  auto held = os::read_secret(*e);
  if (!held) return std::nullopt;
  auto seal = seal_from_text(std::move(*held));
  if (!seal) return std::nullopt;
  return unseal_key(*seal, c.bytes);
}

// On the worker: the seal key the keyring holds for the key file, made and stored (and read back)
// when there is none yet. The answer is the seal key's text.
Result<std::string> fetch_or_make_seal(const std::string& seal_account) {
  auto e = os::entry(seal_account, kSealLabel);
  if (!e) return fail(std::string(kNoKeyring));
  auto held = os::read_secret(*e);
  if (!held) return fail("the system keyring refused the seal key: " + held.error().message);
  if (*held) {
    if (auto seal = parse_seal_key(**held)) return std::move(**held);
    wipe(**held);  // not a seal key: replaced below (nothing it sealed could be opened anyway)
  }
  std::string text = seal_key_text(new_seal_key());
  if (auto w = os::write_secret(*e, text); !w) {
    wipe(text);
    return fail("the system keyring refused the seal key: " + w.error().message);
  }
  // A keyring that drops the write would leave a key file that nothing opens.
  auto back = os::read_secret(*e);
  const bool kept = back && *back && **back == text;
  if (back && *back) wipe(**back);
  if (!kept) {
    wipe(text);
    return fail(std::string("the system keyring did not keep the seal key"));
  }
  return text;
}

// The key file for the key, sealed, then its mirror queued. The seal key comes from the worker
// (so it is ordered with the removals queued before) within the time left to `deadline`.
Result<void> store_sealed(const std::filesystem::path& key_file, std::string_view key, Clock::time_point deadline) {
  (void)ensure_private_dir(key_file.parent_path());  // a failure shows up in the write
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return fail(std::string(kKeyringSilent));
  auto answer = os::ask_worker([account = keyring_seal_account(key_file)] { return fetch_or_make_seal(account); }, left);
  if (!answer) return fail(std::string(kKeyringSilent));
  if (!*answer) return fail(answer->error());
  auto seal = seal_from_text(std::move(**answer));
  if (!seal) return fail(std::string(kNoKeyring));
  if (auto w = write_private_file(key_file, seal_key(*seal, key)); !w) return fail(w.error());
  os::queue_job([account = keyring_account(key_file), key_file] { run_mirror_job(account, key_file); });
  return ok();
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
  // The seal key goes too: nothing is left for it to open. A later save, queued after this job,
  // makes a new one.
  if (auto seal = os::entry(keyring_seal_account(key_file), kSealLabel); seal) {
    if (auto d = os::delete_secret(*seal); !d)
      log()->info("could not remove the keyring's seal of the key file: {}", d.error().message);
  }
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

std::string keyring_seal_account(const std::filesystem::path& key_file) { return "db-key-seal:" + key_file.string(); }

void write_keyring_state(const std::filesystem::path& key_file, KeyringState state) {
  // A launch may mark the keyring before any key was ever saved, so the folder may be missing.
  (void)ensure_private_dir(key_file.parent_path());
  if (auto r = write_private_file(keyring_state_path(key_file), keyring_state_text(state)); !r)
    log()->warn("could not record the keyring state: {}", r.error().message);
}

std::optional<std::string> load_database_key(const std::filesystem::path& database_file) {
  const std::filesystem::path key_file = key_file_path();
  const std::string account = keyring_account(key_file);
  std::error_code ec;
  if (flatpak()) {
    // No keyring may be asked here, so nothing sealed can be opened and a key in the clear cannot
    // be sealed: such a key is taken this once and its file removed.
    KeyFileContent c = read_key_file(key_file);
    if (c.form != KeyFileContent::Form::Clear) return std::nullopt;
    std::filesystem::remove(key_file, ec);
    log()->info("the database key file held the key in the clear; removed it ({}), the next launch asks for "
                "the passphrase", kFlatpakNoKeyring);
    return c.bytes;
  }

  // One limit for every keyring read of this launch: the seal key, and the copy of the key.
  const Clock::time_point deadline = Clock::now() + kLaunchReadLimit;
  LaunchState state = read_launch_state(key_file);
  if (state == LaunchState::Other) {
    write_keyring_state(key_file, KeyringState::Unavailable);
    state = LaunchState::Unavailable;
  }
  KeyFileContent c = read_key_file(key_file);
  if (c.form == KeyFileContent::Form::Sealed) {
    auto seal = seal_from_text(os::read_with_timeout(keyring_seal_account(key_file), kLaunchReadLimit));
    if (seal) {
      if (auto key = unseal_key(*seal, c.bytes)) return key;
    }
    // Not opened (no keyring, no seal key, another one): as if there were no key file.
  } else if (c.form == KeyFileContent::Form::Clear) {
    // An earlier version's key file: the key is used, and the file sealed at once, or removed when
    // it cannot be sealed, so the key stays in the clear on disk no longer than this launch.
    std::string key = c.bytes;
    if (auto r = store_sealed(key_file, key, deadline); r) {
      log()->info("the database key file held the key in the clear; sealed it");
    } else {
      std::filesystem::remove(key_file, ec);
      log()->info("the database key file held the key in the clear; removed it ({}), the next launch asks for "
                  "the passphrase", r.error().message);
    }
    return key;
  }
  if (state != LaunchState::Unavailable && looks_encrypted(database_file)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left > std::chrono::milliseconds(0)) {
      if (auto key = os::read_with_timeout(account, left)) return key;
    }
    write_keyring_state(key_file, KeyringState::Unavailable);
  }
  return std::nullopt;
}

Result<void> save_database_key(std::string_view key) {
  const std::filesystem::path key_file = key_file_path();
  auto stored = flatpak() ? Result<void>(fail(std::string(kFlatpakNoKeyring)))
                          : store_sealed(key_file, key, Clock::now() + kSealLimit);
  if (stored) return ok();
  // This process keeps the key in memory, and the next launch asks for it. A sealed file already
  // there stays as it was (it opens nothing alone, and may still be the right key once the
  // keyring is back); one in the clear does not.
  if (read_key_file(key_file).form == KeyFileContent::Form::Clear) {
    std::error_code ec;
    std::filesystem::remove(key_file, ec);
  }
  return fail("failed to store key: " + stored.error().message);
}

void delete_database_key() {
  const std::filesystem::path key_file = key_file_path();
  std::error_code ec;
  std::filesystem::remove(key_file, ec);
  if (flatpak()) return;
  os::queue_job([account = keyring_account(key_file), key_file] { run_removal_job(account, key_file); });
}

std::optional<Result<MirrorOutcome>> mirror_key_file(const std::filesystem::path& key_file, os::Entry& entry) {
  auto key = key_of(read_key_file(key_file), key_file);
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
