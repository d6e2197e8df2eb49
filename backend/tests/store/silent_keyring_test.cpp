// A Secret Service that never answers: the launch read gives up at its limit, marks the keyring
// unavailable and the launch goes on without a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

}  // namespace
}  // namespace velbrin::testing
