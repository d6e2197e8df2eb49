// No session bus at all: the key file alone is the store, and the credential store's absence
// never reaches a caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "key_store_fixture.h"

namespace velbrin::testing {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

class NoBus : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");  // no X11 autolaunch of a bus either
    runtime_ = fs::temp_directory_path() / ("velbrin-nobus-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }

 private:
  fs::path runtime_;
};
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new NoBus);

using NoSessionBus = KeyStoreTest;

TEST_F(NoSessionBus, KeyFileAloneWorks) {
  ASSERT_TRUE(crypto::save_database_key("alone"));
  drain_worker();
  bool logged = false;
  for (const auto& l : log_lines()) logged |= l.starts_with("info system keyring entry unavailable: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(state(), "<none>");  // no entry: the mirror wrote nothing
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "alone");

  crypto::delete_database_key();
  drain_worker();
  EXPECT_FALSE(fs::exists(key_file()));
  // No key file and an encrypted database: the launch read fails at once and marks the keyring.
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), std::nullopt);
  EXPECT_EQ(state(), "unavailable");
}

}  // namespace
}  // namespace velbrin::testing
