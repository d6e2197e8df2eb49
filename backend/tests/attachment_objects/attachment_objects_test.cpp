// Two devices of one account, each with its own database file and blob folder, exchange an
// attachment through a real relay: A seals and uploads it and records the reference, B merges the
// reference, fetches the object, opens it and stores the identical bytes. A relay that hands back
// another object or a cut one is refused and nothing is stored.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "attachments/backfill/objects.h"
#include "attachments/backfill/startup.h"
#include "attachments/records/commands.h"
#include "attachments/blob_store.h"
#include "attachments/records/insert.h"
#include "op_log/hlc.h"
#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "sync/merge/merge.h"
#include "sync/rotation.h"
#include "sync/wire/attachment_object.h"
#include "test_fixtures/temp_db.h"
#include "time/time.h"

namespace velbrin::attachments {
namespace {

namespace fs = std::filesystem;
using relay::testing::Account;
using relay::testing::RelayProcess;

std::atomic<std::int64_t> g_notified{0};

struct Device {
  explicit Device(const char* name) : dir(name) {}
  test_fixtures::TempDir dir;
  db::DbHandle db{test_fixtures::open_schema_copy(dir.path() / "lodrane.db")};
  op_log::SharedEngine engine = *hlc::load(db.lock()->conn());

  std::int64_t integer(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  std::string text(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : "";
  }
  std::string add(std::string_view body, const char* name) {
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    auto row = insert_attachment(DataDir(dir.path()), db, bytes, name, std::nullopt, true);
    EXPECT_TRUE(row) << (row ? "" : row.error().message);
    return row ? row->blob_hash : "";
  }
  // The reference operations this device recorded, as stored.
  std::vector<std::string> references() {
    auto g = db.lock();
    return *g->conn().query_map(
        "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'attachment_blob' ORDER BY hlc_ts", {},
        [](const db::Row& r) { return r.text(0); });
  }
  void merge(const std::string& payload) {
    auto g = db.lock();
    auto r = sync::merge::apply_remote_op(
        g->conn(), "attachment_blob",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(r);
  }
};

fs::path relay_object_file(const RelayProcess& relay, const std::string& key) {
  for (const auto& e : fs::recursive_directory_iterator(relay.data_dir())) {
    if (e.is_regular_file() && e.path().filename().string().find(key) != std::string::npos) return e.path();
  }
  ADD_FAILURE() << "no object file for " << key;
  return {};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    backfill::reset_fetch_state_for_tests();
    backfill::install_fetched_notifier([](std::int64_t n) { g_notified += n; });
    g_notified = 0;
  }
  Result<std::int64_t> upload(Device& d) {
    return backfill::upload_objects(d.db, d.dir.path(), relay.url(), account.uid, account.device, account.user,
                                    *d.engine);
  }
  Result<std::int64_t> fetch(Device& d) {
    return backfill::fetch_objects(d.db, d.dir.path(), relay.url(), account.uid, b_device, account.user);
  }

  RelayProcess relay;
  Account account = relay::testing::new_account(relay.url(), 44);
  sync::keys::DeviceKeys b_device = relay::testing::recover_device(relay.url(), account, "b");
};

TEST_F(AttachmentObjects, SealUploadReferenceFetch) {
  Device a("velbrin_device_a"), b("velbrin_device_b");
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>((i * 31) & 0xff);
  const std::string hash = a.add(body, "photo.png");

  // Two passes at once upload the file once.
  std::atomic<std::int64_t> uploaded{0};
  {
    std::jthread t1([&] { uploaded += *upload(a); });
    std::jthread t2([&] { uploaded += *upload(a); });
  }
  ASSERT_EQ(uploaded.load(), 1);
  const std::string key = a.text("SELECT object_key FROM attachments WHERE blob_hash = ?1", {hash});
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(a.integer("SELECT object_epoch FROM attachments WHERE blob_hash = ?1", {hash}), 0);
  auto refs = a.references();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_NE(refs[0].find("\"filename\":\"photo.png\""), std::string::npos) << refs[0];
  EXPECT_EQ(*upload(a), 0);

  b.merge(refs[0]);
  auto todo = backfill::pending_object_fetch(b.db);
  ASSERT_TRUE(todo);
  ASSERT_EQ(todo->size(), 1u);
  EXPECT_EQ(todo->front().object_key, key);
  auto fetched = fetch(b);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 1);
  EXPECT_EQ(g_notified.load(), 1);
  const fs::path file = *blob_path(b.dir.path(), hash);
  EXPECT_EQ(read_all(file), body);
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(read_all(file).data()),
                                                     body.size())),
            hash);
  EXPECT_EQ(b.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {hash}), 1);
  EXPECT_TRUE(backfill::pending_object_fetch(b.db)->empty());

  // Forgetting the objects of an epoch (a revoked one) makes A upload the file afresh.
  {
    auto g = a.db.lock();
    ASSERT_TRUE(sync::rotation::forget_objects_of_epoch(g->conn(), 0));
  }
  EXPECT_EQ(*upload(a), 1);
  const std::string again = a.text("SELECT object_key FROM attachments WHERE blob_hash = ?1", {hash});
  EXPECT_EQ(again.size(), 64u);
  EXPECT_NE(again, key);
  EXPECT_EQ(a.references().size(), 2u);
}

TEST_F(AttachmentObjects, SwappedOrCutObjectsAreRefused) {
  Device a("velbrin_device_a"), b("velbrin_device_b");
  const std::string x = a.add("the first file, long enough to cut in half", "x.txt");
  const std::string y = a.add("the second file, also long enough to cut", "y.txt");
  ASSERT_EQ(*upload(a), 2);
  const std::string kx = a.text("SELECT object_key FROM attachments WHERE blob_hash = ?1", {x});
  const std::string ky = a.text("SELECT object_key FROM attachments WHERE blob_hash = ?1", {y});
  const fs::path fx = relay_object_file(relay, kx);
  const fs::path fy = relay_object_file(relay, ky);
  const std::string sealed_y = read_all(fy);
  std::ofstream(fx, std::ios::binary | std::ios::trunc) << sealed_y;               // x's name, y's object
  std::ofstream(fy, std::ios::binary | std::ios::trunc) << sealed_y.substr(0, sealed_y.size() / 2);  // cut

  for (const auto& r : a.references()) b.merge(r);
  auto fetched = fetch(b);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 0);
  EXPECT_EQ(g_notified.load(), 0);
  for (const auto& h : {x, y}) {
    EXPECT_FALSE(blob_exists(b.dir.path(), h)) << h;
    EXPECT_EQ(b.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 0);
  }
  // Both wait out their back-off instead of being fetched again on the next pass.
  EXPECT_TRUE(backfill::pending_object_fetch(b.db)->empty());

  // A reference sealed under an epoch this device has no key for is left alone.
  backfill::reset_fetch_state_for_tests();
  {
    auto g = b.db.lock();
    ASSERT_TRUE(g->conn().execute("UPDATE attachments SET object_epoch = 7 WHERE blob_hash = ?1", {x}));
  }
  EXPECT_EQ(*fetch(b), 0);
  EXPECT_EQ(backfill::pending_object_fetch(b.db)->size(), 1u);  // x, untouched; y still refused again
}

TEST_F(AttachmentObjects, ADamagedBlobFileIsNotSealed) {
  Device a("velbrin_device_a");
  const std::string h = a.add("the bytes that were added", "d.txt");
  std::ofstream(*blob_path(a.dir.path(), h), std::ios::binary | std::ios::trunc) << "other bytes";
  EXPECT_EQ(*upload(a), 0);
  EXPECT_EQ(a.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 0);
  EXPECT_TRUE(a.references().empty());
}

TEST_F(AttachmentObjects, StartUpPassAndSwitchingSharingOff) {
  Device a("velbrin_device_a");
  const std::string h = a.add("shared at launch", "l.txt");
  // Without sync set up the start-up pass only re-arms.
  backfill::startup_object_pass(DataDir(a.dir.path()), a.db, *a.engine);
  EXPECT_TRUE(a.references().empty());
  {
    auto g = a.db.lock();
    ASSERT_TRUE(sync::keys::write_user_key_rows(g->conn(), account.user, std::nullopt));
    ASSERT_TRUE(sync::keys::store_device_keys(g->conn(), account.device));
    ASSERT_TRUE(g->conn().execute("INSERT OR IGNORE INTO sync_state (id) VALUES (1)"));
    ASSERT_TRUE(g->conn().execute(
        "UPDATE sync_state SET enabled = 1, relay_url = ?1, user_id = ?2, device_id = ?3 WHERE id = 1",
        {relay.url(), account.uid, account.device.device_id.to_string()}));
  }
  backfill::startup_object_pass(DataDir(a.dir.path()), a.db, *a.engine);
  ASSERT_EQ(a.references().size(), 1u);
  const std::string key = a.text("SELECT object_key FROM attachments WHERE blob_hash = ?1", {h});
  ASSERT_TRUE(sync::wire::attachment_object::get_object(relay.url(), account.device, account.uid, key));

  sync::config::WorkerSlot slot;
  ASSERT_TRUE(attachment_set_sync(a.db, *a.engine, slot, h, false));
  EXPECT_FALSE(sync::wire::attachment_object::get_object(relay.url(), account.device, account.uid, key));
  auto refs = a.references();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_NE(refs[1].find("\"revoked\":true"), std::string::npos) << refs[1];
}

}  // namespace
}  // namespace velbrin::attachments
