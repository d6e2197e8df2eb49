// Epoch rotation and adoption with the real relay client against a real relay: a revoke opens
// epoch 1 on one device, the relay accepts only current + 1, and another device adopts it.
#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/open.h"
#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "sync/key_rows.h"
#include "sync/rotation.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"

namespace velbrin::relay::testing {
namespace {

struct DeviceDb {
  db::DbHandle db{*db::open_in_memory_with_schema()};
  std::int64_t current() {
    auto g = db.lock();
    return *sync::key_rows::current_epoch(g->conn());
  }
  std::optional<sync::keys::Key32> secret(std::int64_t e) {
    auto g = db.lock();
    return *sync::key_rows::load_epoch_secret(g->conn(), e);
  }
};

TEST(RotationWiring, RevokeRotatesAndTheOtherDeviceAdopts) {
  RelayProcess relay;
  Account a = new_account(relay.url(), 30);
  auto b = recover_device(relay.url(), a, "b");
  auto c = recover_device(relay.url(), a, "to revoke");
  DeviceDb on_a, on_b;

  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, c.device_id.to_string()));
  wire::epochs::RelayEpochs from_a(relay.url(), a.uid, a.device);
  auto epoch = sync::rotation::rotate_after_revoke(on_a.db, a.device, from_a, c.device_id.to_string());
  ASSERT_TRUE(epoch) << epoch.error().message;
  EXPECT_EQ(*epoch, 1);
  EXPECT_EQ(on_a.current(), 1);

  wire::epochs::RelayEpochs from_b(relay.url(), a.uid, b);
  auto adopted = sync::rotation::adopt_epoch_keys(on_b.db, b, from_b);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(*adopted, 1u);
  EXPECT_EQ(on_b.current(), 1);
  ASSERT_TRUE(on_a.secret(1) && on_b.secret(1));
  EXPECT_TRUE(*on_a.secret(1) == *on_b.secret(1));

  // A second rotation from a device still at epoch 0 would publish 1 again: adoption comes first
  // in rotation, so it publishes 2, and the relay's current + 1 rule holds.
  DeviceDb stale;
  auto again = sync::rotation::rotate_after_revoke(stale.db, b, from_b, c.device_id.to_string());
  if (again) {
    EXPECT_EQ(*again, 2);
  } else {
    EXPECT_NE(again.error().message.find("409"), std::string::npos) << again.error().message;
  }
  auto keys_now = wire::epochs::get_epoch_keys(relay.url(), a.device, a.uid);
  ASSERT_TRUE(keys_now);
  EXPECT_LE(keys_now->current_epoch, 2);
}

// A device that missed a rotation revokes another: it adopts the relay's epoch first and opens the
// one after it, so the revocation splits the account instead of ending in a conflict.
TEST(RotationWiring, AStaleDeviceAdoptsBeforeItPublishes) {
  RelayProcess relay;
  Account a = new_account(relay.url(), 30);
  auto b = recover_device(relay.url(), a, "b");
  auto c = recover_device(relay.url(), a, "first to revoke");
  auto d = recover_device(relay.url(), a, "second to revoke");
  DeviceDb on_a, on_b;
  wire::epochs::RelayEpochs from_a(relay.url(), a.uid, a.device);
  wire::epochs::RelayEpochs from_b(relay.url(), a.uid, b);

  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, c.device_id.to_string()));
  auto first = sync::rotation::rotate_after_revoke(on_a.db, a.device, from_a, c.device_id.to_string());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(*first, 1);

  // B never ran a tick since: its own state still says epoch 0.
  ASSERT_EQ(on_b.current(), 0);
  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), b, a.uid, d.device_id.to_string()));
  auto second = sync::rotation::rotate_after_revoke(on_b.db, b, from_b, d.device_id.to_string());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(on_b.current(), 2);
  ASSERT_TRUE(on_b.secret(1) && on_a.secret(1));
  EXPECT_TRUE(*on_b.secret(1) == *on_a.secret(1));  // adopted, not made up

  auto keys_now = wire::epochs::get_epoch_keys(relay.url(), a.device, a.uid);
  ASSERT_TRUE(keys_now);
  EXPECT_EQ(keys_now->current_epoch, 2);
  auto adopted = sync::rotation::adopt_epoch_keys(on_a.db, a.device, from_a);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(on_a.current(), 2);
  ASSERT_TRUE(on_a.secret(2) && on_b.secret(2));
  EXPECT_TRUE(*on_a.secret(2) == *on_b.secret(2));
}

}  // namespace
}  // namespace velbrin::relay::testing
