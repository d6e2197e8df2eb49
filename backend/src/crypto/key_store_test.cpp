// Key storage without a credential store: the key-file location rule, reading the key file,
// FLATPAK_ID (no key file is kept then), the sealed form, and mirroring against an entry whose
// answers the test chooses. Nothing in this program ever starts a credential-store thread, which
// the FLATPAK_ID case checks. Sealing against a real keyring is in backend/tests/store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "../../tests/store/key_store_fixture.h"
#include "crypto/os_keyring.h"
#include "crypto/sealed_key.h"

namespace velbrin::crypto {
namespace {

using testing::KeyStoreTest;
using ::testing::Contains;
using ::testing::Not;

// An entry with scripted answers that records what happened to it.
class FakeEntry final : public os::Entry {
 public:
  std::optional<std::string> held;
  std::optional<std::string> read_error, write_error, readback_error;
  bool write_is_lost = false;          // the write "succeeds" but nothing is stored
  std::optional<std::string> replaced;  // the store answers this instead of what was written
  int reads = 0, writes = 0;
  std::function<void()> on_read;

  Result<std::optional<std::string>> read() override {
    if (on_read) on_read();
    ++reads;
    const std::optional<std::string>& err = reads == 1 ? read_error : readback_error;
    if (err) return fail(*err);
    return held;
  }
  Result<void> write(std::string_view s) override {
    ++writes;
    if (write_error) return fail(*write_error);
    if (!write_is_lost) held = replaced ? *replaced : std::string(s);
    return ok();
  }
  Result<void> remove() override {
    held.reset();
    return ok();
  }
};

class KeyStore : public KeyStoreTest {
 protected:
  void SetUp() override {
    KeyStoreTest::SetUp();
    setenv("FLATPAK_ID", "app.velbrin.Velbrin", 1);  // load/save/delete must never reach a thread here
  }
  void TearDown() override {
    // No worker was ever started, so there is nothing to drain.
    auto& sinks = logging::logger("velbrin_lib::crypto")->sinks();
    std::erase(sinks, sink_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
};

TEST_F(KeyStore, KeyFileLocationRule) {
  const std::string home = (dir_ / "home").string();
  struct Case {
    std::map<std::string, std::string> env;  // unset when absent
    std::string expected;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/srv/local"}, {"XDG_STATE_HOME", "/xdg"}}, "/srv/local/app.velbrin.Velbrin/.dbkey"},
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "/xdg"}}, "/xdg/app.velbrin.Velbrin/.dbkey"},
      {{{"XDG_STATE_HOME", "/xdg/"}}, "/xdg/app.velbrin.Velbrin/.dbkey"},
      {{{"XDG_STATE_HOME", "relative"}}, home + "/.local/state/app.velbrin.Velbrin/.dbkey"},
      {{}, home + "/.local/state/app.velbrin.Velbrin/.dbkey"},
      {{{"LOCALAPPDATA", "rel/dir"}}, (std::filesystem::current_path() / "rel/dir/app.velbrin.Velbrin/.dbkey").string()},
  };
  const std::string saved = getenv("LOCALAPPDATA");
  setenv("HOME", home.c_str(), 1);
  for (const Case& k : cases) {
    unsetenv("LOCALAPPDATA");
    unsetenv("XDG_STATE_HOME");
    for (const auto& [name, value] : k.env) setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(key_file_path(), k.expected);
    EXPECT_TRUE(key_file_path().is_absolute());
  }
  setenv("LOCALAPPDATA", saved.c_str(), 1);
  EXPECT_EQ(keyring_account(key_file_path()), "db-key:" + saved + "/app.velbrin.Velbrin/.dbkey");
  EXPECT_EQ(keyring_state_path(key_file_path()).filename(), ".dbkey.keyring");
}

TEST_F(KeyStore, KeyFileContentIsTheKeyAsStored) {
  const auto db = encrypted_db();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain old key", "plain old key"},
      {" spaced\n", " spaced\n"},          // never trimmed
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "caf\xC3\xA9 \xF0\x9F\x94\x91"},
      {"bad \xC3\x28 bytes", std::nullopt},  // not UTF-8: an unreadable key file
  };
  for (const auto& [content, key] : cases) {
    put_key_file(content);
    EXPECT_EQ(load_database_key(db), key);
  }
}

TEST_F(KeyStore, FlatpakKeepsNoKeyFileAndStartsNoThread) {
  const auto db = encrypted_db();
  EXPECT_EQ(load_database_key(db), std::nullopt);  // without FLATPAK_ID this would ask the keyring
  EXPECT_EQ(state(), "<none>");
  // Nothing to seal with: no key file rather than one in the clear, and none of an earlier key.
  put_key_file("an older key");
  auto saved = save_database_key("sandboxed");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "failed to store key: the system keyring is not used in this sandbox (FLATPAK_ID)");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  // A key file an earlier version wrote in the clear is read once and removed.
  put_key_file("left in the clear");
  EXPECT_EQ(load_database_key(db), "left in the clear");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(load_database_key(db), std::nullopt);
  delete_database_key();
  EXPECT_EQ(state(), "<none>");
  const auto names = testing::thread_names();
  EXPECT_THAT(names, Not(Contains("keyring-mirror")));
  EXPECT_THAT(names, Not(Contains("keyring-read")));
}

TEST_F(KeyStore, SealedFileOpensOnlyWithItsSealKey) {
  const SealKey seal = new_seal_key();
  const std::string key = "caf\xC3\xA9 passphrase with 'quotes'";
  const std::string file = seal_key(seal, key);
  EXPECT_TRUE(is_sealed(file));
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_NE(seal_key(seal, key), file);  // a fresh nonce each time
  EXPECT_EQ(unseal_key(seal, file), key);
  EXPECT_EQ(unseal_key(new_seal_key(), file), std::nullopt);
  for (std::size_t at : {std::size_t{4}, std::size_t{20}, file.size() - 1}) {
    std::string tampered = file;
    tampered[at] ^= 1;
    EXPECT_EQ(unseal_key(seal, tampered), std::nullopt) << at;
  }
  EXPECT_EQ(unseal_key(seal, file.substr(0, 30)), std::nullopt);
  // No text an earlier version could have written in the clear is taken for a sealed file.
  for (const char* clear : {"", "vk", "\x01vk", "plain old key", "caf\xC3\xA9"}) EXPECT_FALSE(is_sealed(clear));
  // The keyring's text form.
  const std::string text = seal_key_text(seal);
  EXPECT_EQ(text.size(), 64u);
  ASSERT_TRUE(parse_seal_key(text));
  EXPECT_EQ(unseal_key(*parse_seal_key(text), file), key);
  for (const std::string& bad : {std::string(), text.substr(1), text + "0", std::string(64, 'g')})
    EXPECT_FALSE(parse_seal_key(bad)) << bad;
}

TEST_F(KeyStore, StoreAndVerifyOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeEntry&)> setup;
    Result<MirrorOutcome> expected;
    int writes;
  };
  const Case cases[] = {
      {"in step", [](FakeEntry& e) { e.held = "k"; }, MirrorOutcome::InStep, 0},
      {"copied", [](FakeEntry&) {}, MirrorOutcome::Copied, 1},
      {"rewritten", [](FakeEntry& e) { e.held = "other"; }, MirrorOutcome::Rewritten, 1},
      {"read fails", [](FakeEntry& e) { e.read_error = "locked"; }, fail("read: locked"), 0},
      {"write fails", [](FakeEntry& e) { e.write_error = "denied"; }, fail("write: denied"), 1},
      {"read back fails", [](FakeEntry& e) { e.readback_error = "gone"; }, fail("read back: gone"), 1},
      {"write lost", [](FakeEntry& e) { e.write_is_lost = true; }, fail("the write did not persist"), 1},
      {"other key back", [](FakeEntry& e) { e.replaced = "x"; }, fail("read back a different key"), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeEntry e;
    k.setup(e);
    EXPECT_EQ(store_and_verify(e, "k"), k.expected);
    EXPECT_EQ(e.writes, k.writes);
  }
}

TEST_F(KeyStore, MirrorRecordsPendingThenItsResult) {
  {
    FakeEntry e;
    EXPECT_FALSE(mirror_key_file(key_file(), e).has_value());  // no key file: nothing at all
    EXPECT_EQ(e.reads, 0);
    EXPECT_EQ(state(), "<none>");
  }
  put_key_file("mirrored");
  {
    FakeEntry e;
    std::string during;
    e.on_read = [&] { during = state(); };
    auto out = mirror_key_file(key_file(), e);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, MirrorOutcome::Copied);
    EXPECT_EQ(during, "pending");
    EXPECT_EQ(state(), "in-step");
    EXPECT_EQ(e.held, "mirrored");
  }
  {
    FakeEntry e;
    e.write_error = "no collection";
    auto out = mirror_key_file(key_file(), e);
    ASSERT_TRUE(out);
    EXPECT_FALSE(*out);
    EXPECT_EQ(state(), "unavailable");
    EXPECT_THAT(log_lines(), Contains("info system keyring not used for the database key (write: no collection); "
                                      "the key file remains its store"));
  }
}

TEST_F(KeyStore, UnwritableStateFileIsOnlyLogged) {
  put_key_file("k");
  std::filesystem::create_directories(state_file());  // a folder in the state file's place
  write_keyring_state(key_file(), KeyringState::InStep);
  bool logged = false;
  for (const auto& l : log_lines()) logged |= l.starts_with("warning could not record the keyring state: ");
  EXPECT_TRUE(logged);
}

// A keyring call that never returns (libsecret's blocking calls, when the session bus goes while the
// keyring asks for a prompt) does not hold the process's end: the program exits all the same.
TEST(KeyringThreads, AJobThatNeverReturnsDoesNotHoldTheExit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> started{false};
    crypto::os::queue_job([&started] {
      started = true;
      for (;;) pause();
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::exit(0);  // runs the static destructors, the keyring's threads among them
  }
  int status = -1;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {  // up to 10 s
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(done, child) << "the process did not end with a keyring call still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velbrin::crypto
