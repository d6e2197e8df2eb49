// A Secret Service that never answers: the launch read gives up at its limit, marks the keyring
// unavailable and the launch goes on without a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "crypto/sealed_key.h"
#include "key_store_fixture.h"
#include "session_bus.h"

namespace velbrin::testing {
namespace {

using ::testing::Contains;

class SilentBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<SessionBus>(std::vector<std::string>{VELBRIN_SILENT_SERVICE});
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<SessionBus> bus_;
};
[[maybe_unused]] ::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new SilentBus);

using SilentKeyring = KeyStoreTest;

TEST_F(SilentKeyring, LaunchReadStopsAtItsLimit) {
  const fs::path db = encrypted_db();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(crypto::load_database_key(db), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  // At least the limit, and well short of the bus's own 25-second call timeout.
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(state(), "unavailable");
  EXPECT_THAT(log_lines(), Contains("warning the system keyring did not answer; asking for the passphrase instead"));
  EXPECT_THAT(thread_names(), Contains("keyring-read"));  // still waiting on the bus, detached
}

// A sealed key file: the read of its seal key spends the launch's one limit, so the copy of the key
// is not asked after it; a save waits for the seal key no longer than its limit and keeps no file.
TEST_F(SilentKeyring, SealedFileAndSaveStopAtTheLimit) {
  const fs::path db = encrypted_db();
  put_key_file(crypto::seal_key(crypto::new_seal_key(), "sealed key"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(crypto::load_database_key(db), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));  // one limit, not two
  EXPECT_EQ(state(), "unavailable");

  start = std::chrono::steady_clock::now();
  auto saved = crypto::save_database_key("new key");
  waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "failed to store key: the system keyring did not answer");
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  // The sealed file stays as it was: it opens nothing alone, and may be right again later.
  EXPECT_TRUE(crypto::is_sealed(*crypto::read_whole_file(key_file())));
  drain_on_teardown_ = false;  // the seal's fetch still waits on the bus
}

}  // namespace
}  // namespace velbrin::testing
