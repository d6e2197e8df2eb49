// No session bus at all: nothing to seal the key file with, so no key file is kept (the key stays
// in the process, the next launch asks for it), and the credential store's absence never reaches
// a caller beyond the save's own error.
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

TEST_F(NoSessionBus, NoKeyFileIsKept) {
  put_key_file("an older key");
  auto saved = crypto::save_database_key("alone");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "failed to store key: no system keyring to seal it with");
  EXPECT_FALSE(fs::exists(key_file()));  // neither the new key nor the older one
  bool logged = false;
  for (const auto& l : log_lines()) logged |= l.starts_with("info system keyring entry unavailable: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(state(), "<none>");  // no entry: nothing was mirrored

  // No key file and an encrypted database: the launch read fails at once and marks the keyring.
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), std::nullopt);
  EXPECT_EQ(state(), "unavailable");

  // A key file left in the clear by an earlier version is used this once, then removed.
  put_key_file("left in the clear");
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), "left in the clear");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_THAT(log_lines(), Contains("info the database key file held the key in the clear; removed it (no system "
                                    "keyring to seal it with), the next launch asks for the passphrase"));
  EXPECT_EQ(crypto::load_database_key(encrypted_db()), std::nullopt);
  crypto::delete_database_key();
  drain_worker();
}

}  // namespace
}  // namespace velbrin::testing
