// Two devices of one account, each with its own database file and blob folder, exchange an
// attachment through a real relay: A seals and uploads it and records the reference, B merges the
// reference, fetches the object, opens it and stores the identical bytes. A relay that hands back
// another object or a cut one is refused and nothing is stored.
#include <atomic>
#include <chrono>
#include <optional>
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
#include "sync/wire/fault_server.h"
#include "sync/worker/worker.h"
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
  // Sync on against `relay` with the test account's keys: what the start-up pass needs.
  void configure_sync(const std::string& relay, const relay::testing::Account& account) {
    auto g = db.lock();
    ASSERT_TRUE(sync::keys::write_user_key_rows(g->conn(), account.user, std::nullopt));
    ASSERT_TRUE(sync::keys::store_device_keys(g->conn(), account.device));
    ASSERT_TRUE(g->conn().execute("INSERT OR IGNORE INTO sync_state (id) VALUES (1)"));
    ASSERT_TRUE(g->conn().execute(
        "UPDATE sync_state SET enabled = 1, relay_url = ?1, user_id = ?2, device_id = ?3 WHERE id = 1",
        {relay, account.uid, account.device.device_id.to_string()}));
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

// A file of several megabytes is sealed a piece at a time with its digests taken beside the seal:
// the relay takes the object under its key and signature, and the other device opens it whole.
TEST_F(AttachmentObjects, ALargeFileSealedInPiecesIsFetchedWhole) {
  Device a("velbrin_device_a"), b("velbrin_device_b");
  std::string body((std::size_t{3} << 20) + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  const std::string hash = a.add(body, "film.bin");
  ASSERT_EQ(*upload(a), 1);
  auto refs = a.references();
  ASSERT_EQ(refs.size(), 1u);
  b.merge(refs[0]);
  auto fetched = fetch(b);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 1);
  EXPECT_EQ(read_all(*blob_path(b.dir.path(), hash)), body);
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

// A's copy of a file is damaged on disk: it is not sealed, and from then on neither shown nor
// opened. Once B, holding the same file, has uploaded it, A fetches the good bytes over the
// damaged ones and hands the file out again.
TEST_F(AttachmentObjects, ADamagedBlobFileIsNotSealedNorHandedOutUntilAGoodCopyArrives) {
  Device a("velbrin_device_a"), b("velbrin_device_b");
  const std::string body = "the bytes that were added";
  const std::string h = a.add(body, "d.txt");
  const fs::path file = *blob_path(a.dir.path(), h);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "other bytes";
  EXPECT_EQ(*upload(a), 0);
  EXPECT_EQ(a.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 0);
  EXPECT_TRUE(a.references().empty());

  const DataDir dir(a.dir.path());
  std::vector<std::string> opened;
  const FileOpener opener = [&](const std::string& p) -> Result<void> {
    opened.push_back(p);
    return ok();
  };
  EXPECT_EQ(attachment_local_src(dir, a.db, h)->value_or("<none>"), "<none>");
  EXPECT_EQ(attachment_open(dir, a.db, h, opener).error().message, "file not on this device");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(*upload(a), 0);  // not tried again either

  ASSERT_EQ(b.add(body, "d.txt"), h);
  ASSERT_EQ(*upload(b), 1);
  a.merge(b.references().at(0));
  auto fetched = fetch(a);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 1);
  EXPECT_EQ(read_all(file), body);
  EXPECT_EQ(a.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 1);
  EXPECT_EQ(attachment_local_src(dir, a.db, h)->value_or("<none>"), file.string());
  ASSERT_TRUE(attachment_open(dir, a.db, h, opener));
  EXPECT_EQ(opened, std::vector<std::string>{file.string()});
}

// A file damaged without changing its size is caught by its hash alone, whether the hash is
// checked before the sealing (a small file) or beside it (a large one): nothing is sealed into a
// reference, and the row says the file is not on this device.
TEST_F(AttachmentObjects, ASameSizeDamageIsCaughtBeforeAnythingIsRecorded) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
    Device a("velbrin_device_a");
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string h = a.add(body, "d.bin");
    const fs::path file = *blob_path(a.dir.path(), h);
    body[size / 2] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    ASSERT_EQ(fs::file_size(file), size);
    EXPECT_EQ(*upload(a), 0) << size;
    EXPECT_EQ(a.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 0) << size;
    EXPECT_TRUE(a.references().empty()) << size;
  }
}

TEST_F(AttachmentObjects, StartUpPassAndSwitchingSharingOff) {
  Device a("velbrin_device_a");
  const std::string h = a.add("shared at launch", "l.txt");
  // Without sync set up the start-up pass only re-arms.
  backfill::startup_object_pass(DataDir(a.dir.path()), a.db, *a.engine);
  EXPECT_TRUE(a.references().empty());
  a.configure_sync(relay.url(), account);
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

// A relay stand-in for the stop checks: an object download gets a body trickled out at ten bytes a
// second; every other request is taken and never answered (or, with `refuse_others`, answered
// 503 at once, as an overloaded relay does).
struct SlowRelay {
  explicit SlowRelay(bool refuse_others = false)
      : server([refuse_others](const sync::wire::testing::SeenRequest& r) {
          using namespace std::chrono_literals;
          std::vector<sync::wire::testing::Step> steps;
          if (r.head.rfind("GET ", 0) == 0 && r.head.find("/attachments/") != std::string::npos) {
            steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 0ms});
            for (int i = 0; i < 1200; ++i) steps.push_back({"x", 100ms});
          } else if (refuse_others) {
            steps.push_back({sync::wire::testing::response(503, "", "Retry-After: 300\r\n"), 0ms});
          } else {
            steps.push_back({"", 300s});
          }
          return steps;
        }) {}
  std::size_t seen(std::string_view method, std::string_view part = "") {
    std::size_t n = 0;
    for (const auto& r : server.seen())
      n += r.head.rfind(std::string(method) + " ", 0) == 0 && r.head.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool wait_for(std::string_view method, std::string_view part = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen(method, part) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen(method, part) > 0;
  }
  sync::wire::testing::FaultServer server;
};

// A shared object another device referenced, which this one lacks: what a fetch pass downloads.
void reference_missing_object(Device& d, const std::string& hash) {
  auto g = d.db.lock();
  ASSERT_TRUE(g->conn().execute(
      "INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, last_seen_at, "
      "object_key, object_epoch) VALUES (?1, 'down.bin', 100000, 1, 0, 'x', 'x', ?2, 0)",
      {hash, std::string(64, 'b')}));
}

// Stopping ends a transfer in flight within moments and begins no other. The start-up thread's
// owner, dropped while its upload waits on a relay that took the body and never answers, is gone
// within a second, with no failed attempt counted and no further request; a fetch pass stopped
// while an object trickles in at ten bytes a second ends as fast and leaves the row to fetch.
TEST_F(AttachmentObjects, StopEndsTransfersInFlight) {
  using namespace std::chrono_literals;
  SlowRelay slow;
  Device d("velbrin_device_stop");
  d.configure_sync(slow.server.url(), account);
  const std::string h = d.add("a file on its way up", "up.txt");
  {
    std::shared_ptr<db::DbHandle> db(std::shared_ptr<void>(), &d.db);
    auto threads = backfill::spawn_startup_threads(DataDir(d.dir.path()), db, d.engine);
    ASSERT_TRUE(threads);
    ASSERT_TRUE(slow.wait_for("PUT")) << "the upload never reached the relay";
    const auto stopping = std::chrono::steady_clock::now();
    threads.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  }
  EXPECT_EQ(d.integer("SELECT upload_attempts FROM attachments WHERE blob_hash = ?1", {h}), 0);
  EXPECT_EQ(d.integer("SELECT object_key IS NULL FROM attachments WHERE blob_hash = ?1", {h}), 1);
  EXPECT_EQ(slow.server.seen().size(), 1u);  // no deletion, and the fetch never began

  const std::string wanted(64, 'a');
  reference_missing_object(d, wanted);
  std::atomic<bool> stop{false};
  std::optional<Result<std::int64_t>> got;
  std::jthread pass([&] {
    got = backfill::fetch_objects(d.db, d.dir.path(), slow.server.url(), account.uid, account.device, account.user,
                                  &stop);
  });
  ASSERT_TRUE(slow.wait_for("GET")) << "the fetch never reached the relay";
  std::this_thread::sleep_for(300ms);  // a few bytes in
  const auto stopping = std::chrono::steady_clock::now();
  stop = true;
  pass.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0);
  EXPECT_FALSE(blob_exists(d.dir.path(), wanted));
  auto todo = backfill::pending_object_fetch(d.db);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->size(), 1u);  // no back-off: the next pass fetches it
}

// The worker's own download ends with the worker: stopping it (sync switched off, the device
// paired again) while its tick fetches an object is done within a second.
TEST_F(AttachmentObjects, AWorkerStoppedMidDownloadEndsAtOnce) {
  using namespace std::chrono_literals;
  SlowRelay slow(true);
  Device d("velbrin_device_worker");
  d.configure_sync(slow.server.url(), account);
  reference_missing_object(d, std::string(64, 'a'));
  std::shared_ptr<db::DbHandle> db(std::shared_ptr<void>(), &d.db);
  auto worker = sync::worker::start_threads(db, d.engine, 30s, sync::worker::SyncCallbacks{}, account.user,
                                            account.device);
  ASSERT_TRUE(slow.wait_for("GET", "/attachments/")) << "the tick never began the download";
  std::this_thread::sleep_for(300ms);
  const auto stopping = std::chrono::steady_clock::now();
  worker.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(d.integer("SELECT has_local FROM attachments"), 0);
}

}  // namespace
}  // namespace velbrin::attachments
