// Key storage against a real Secret Service: gnome-keyring, unlocked, on a private session bus,
// checked from outside with secret-tool. Each row of the state table is driven here, and the key
// file's seal: what is on disk never holds the key, and opens only with the keyring's seal key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "crypto/sealed_key.h"
#include "key_store_fixture.h"
#include "session_bus.h"

namespace velbrin::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class KeyringBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>(std::vector<std::string>{VELBRIN_SOURCE_DIR "/backend/tests/store/start_keyring.sh"});
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<SessionBus> bus_;
};
[[maybe_unused]] ::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new KeyringBus);

class Keyring : public KeyStoreTest {
 protected:
  std::pair<int, std::string> lookup() {
    return run("secret-tool lookup service app.velbrin.Velbrin account " + quoted(account()));
  }
  void store_in_keyring(const std::string& secret) {
    auto [rc, out] = run("secret-tool store --label=test service app.velbrin.Velbrin account " + quoted(account()), secret);
    ASSERT_EQ(rc, 0) << out;
  }
  std::pair<int, std::string> lookup_seal() {
    return run("secret-tool lookup service app.velbrin.Velbrin account " + quoted(crypto::keyring_seal_account(key_file())));
  }
  // The key file is sealed: it does not hold the key, and the keyring's seal key opens it to it.
  void expect_sealed(const std::string& key) {
    auto bytes = crypto::read_whole_file(key_file());
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(crypto::is_sealed(*bytes));
    EXPECT_EQ(bytes->find(key), std::string::npos);
    auto [rc, seal_text] = lookup_seal();
    ASSERT_EQ(rc, 0);
    auto seal = crypto::parse_seal_key(seal_text);
    ASSERT_TRUE(seal);
    EXPECT_EQ(crypto::unseal_key(*seal, *bytes), key);
  }
  void TearDown() override {
    run("secret-tool clear service app.velbrin.Velbrin account " + quoted(account()));
    run("secret-tool clear service app.velbrin.Velbrin account " + quoted(crypto::keyring_seal_account(key_file())));
    KeyStoreTest::TearDown();
  }
};

TEST_F(Keyring, SaveWritesOwnerOnlyKeyFileAndMirrorsIt) {
  ASSERT_TRUE(crypto::save_database_key("first key"));
  expect_sealed("first key");
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "first key");
  struct stat st{};
  ASSERT_EQ(stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  drain_worker();
  EXPECT_EQ(lookup(), std::make_pair(0, std::string("first key")));
  EXPECT_EQ(state(), "in-step");
  EXPECT_THAT(thread_names(), Contains("keyring-mirror"));
  EXPECT_THAT(log_lines(), Contains("info database key copied into the system keyring (the file stays)"));

  // A keyring already holding the key: nothing written, no log line, still in step.
  clear_log();
  ASSERT_TRUE(crypto::save_database_key("first key"));
  drain_worker();
  EXPECT_EQ(state(), "in-step");
  EXPECT_TRUE(log_lines().empty());

  // A different key there is rewritten from the key file.
  store_in_keyring("stale");
  ASSERT_TRUE(crypto::save_database_key("first key"));
  drain_worker();
  EXPECT_EQ(lookup().second, "first key");
  EXPECT_THAT(log_lines(), Contains("warning the keyring held a different database key; rewrote it from the key file"));
}

TEST_F(Keyring, KeyFileWinsOverTheKeyring) {
  ASSERT_TRUE(crypto::save_database_key("file key\n"));  // never trimmed
  drain_worker();
  store_in_keyring("keyring key");
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "file key\n");
  EXPECT_EQ(lookup().second, "keyring key");  // the copy was not asked, nor rewritten by the launch
}

TEST_F(Keyring, SaveReplacesAtomicallyAndReportsFailure) {
  ASSERT_TRUE(crypto::save_database_key("one"));
  ASSERT_TRUE(crypto::save_database_key("two"));
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "two");
  drain_worker();  // the keyring copies the saves queued write the state file through a file of their own
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(key_file().parent_path())) entries += e.path() != state_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  std::ofstream(dir_ / "blocker") << "x";
  setenv("LOCALAPPDATA", (dir_ / "blocker").c_str(), 1);
  auto r = crypto::save_database_key("nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to store key: Not a directory");
}

// An earlier version wrote the key in the clear: the launch uses it and seals the file at once.
TEST_F(Keyring, ClearKeyFileIsReadOnceThenSealed) {
  put_key_file("legacy key");
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "legacy key");
  expect_sealed("legacy key");
  EXPECT_THAT(log_lines(), Contains("info the database key file held the key in the clear; sealed it"));
  drain_worker();  // the seal queued the keyring copy; its log line is not the second launch's
  EXPECT_THAT(log_lines(), Contains("info database key copied into the system keyring (the file stays)"));
  clear_log();
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "legacy key");
  drain_worker();
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(lookup().second, "legacy key");
  EXPECT_EQ(state(), "in-step");
}

// The file without its seal key opens nothing; the launch goes on as without a key file.
TEST_F(Keyring, SealedFileWithoutItsSealKeyFallsBackToTheCopy) {
  ASSERT_TRUE(crypto::save_database_key("sealed key"));
  drain_worker();
  run("secret-tool clear service app.velbrin.Velbrin account " + quoted(crypto::keyring_seal_account(key_file())));
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "sealed key");  // the copy, state in step
  run("secret-tool clear service app.velbrin.Velbrin account " + quoted(account()));
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), std::nullopt);
  EXPECT_EQ(state(), "unavailable");
}

TEST_F(Keyring, LaunchWithoutKeyFileAsksTheKeyringUnlessMarkedUnavailable) {
  struct Case {
    const char* state;       // nullptr: no state file
    bool encrypted;
    bool keyring_holds_key;
    std::optional<std::string> key;
    const char* state_after;
  };
  const Case cases[] = {
      {"in-step", true, true, "kept key", "in-step"},
      {" in-step\n", true, true, "kept key", " in-step\n"},  // surrounding white space is trimmed
      {nullptr, true, true, "kept key", "<none>"},
      {nullptr, true, false, std::nullopt, "unavailable"},          // nothing found: marked
      {"in-step", true, false, std::nullopt, "unavailable"},
      {"unavailable", true, true, std::nullopt, "unavailable"},     // not asked
      {"pending", true, true, std::nullopt, "unavailable"},         // an unfinished attempt
      {"garbage", true, true, std::nullopt, "unavailable"},
      {nullptr, false, true, std::nullopt, "<none>"},               // plaintext: never asked
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.state ? k.state : "<none>") + (k.encrypted ? " encrypted" : " plain") +
                 (k.keyring_holds_key ? " held" : " empty"));
    std::error_code ec;
    fs::remove(state_file(), ec);
    run("secret-tool clear service app.velbrin.Velbrin account " + quoted(account()));
    if (k.state) put_state(k.state);
    if (k.keyring_holds_key) store_in_keyring("kept key");
    EXPECT_EQ(crypto::load_database_key(k.encrypted ? encrypted_db() : plain_db()), k.key);
    EXPECT_EQ(state(), k.state_after);
    EXPECT_FALSE(fs::exists(key_file()));  // a key from the keyring is not written back
  }
}

TEST_F(Keyring, DeleteRemovesTheCopyAndTheStateFile) {
  ASSERT_TRUE(crypto::save_database_key("doomed"));
  drain_worker();
  ASSERT_EQ(lookup().first, 0);
  crypto::delete_database_key();
  EXPECT_FALSE(fs::exists(key_file()));
  drain_worker();
  EXPECT_NE(lookup().first, 0);
  EXPECT_NE(lookup_seal().first, 0);
  EXPECT_EQ(state(), "<none>");
}

TEST_F(Keyring, SaveDeleteSaveEndsWithTheLastKey) {
  ASSERT_TRUE(crypto::save_database_key("one"));
  crypto::delete_database_key();
  ASSERT_TRUE(crypto::save_database_key("two"));
  drain_worker();
  EXPECT_EQ(lookup(), std::make_pair(0, std::string("two")));
  EXPECT_EQ(state(), "in-step");
  expect_sealed("two");
}

}  // namespace
}  // namespace velbrin::testing
