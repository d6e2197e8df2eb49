// The upload pass against a real relay process, on real database files.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "backend/tests/sync_e2e/device.h"
#include "op_log/compaction.h"
#include "relay/tests/relay_process.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/rotation.h"
#include "sync/upload/upload.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/ops.h"

namespace velbrin::sync_e2e {
namespace {

namespace fs = std::filesystem;
using relay::testing::RelayProcess;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velbrin-upload-" + sync::primitives::Uuid::random_v4().to_string());
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Fixture {
  TempDir tmp;
  RelayProcess relay;
  Enrolled dev;
  std::int64_t next_ts = 1000;

  explicit Fixture(std::uint8_t seed = 1) : dev(must(open_device(tmp.path / "a", relay.url(), seed, true, "a"))) {}

  sync::config::SyncConfig cfg() {
    auto g = dev.db->lock();
    return *sync::config::load(g->conn());
  }
  std::string add_row(std::optional<std::string> op_id = {}, std::int64_t epoch = 0) {
    std::string id = op_id ? *op_id : sync::primitives::Uuid::random_v4().to_string();
    auto g = dev.db->lock();
    auto r = g->conn().execute(
        "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, applied_at, "
        "created_at, epoch) VALUES (?, 'page_blob', ?, 1, ?, ?, NULL, 'local_only', 0, 0, ?)",
        {id, "page-" + id, db::Blob{'{', '}'}, next_ts++, epoch});
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }
  sync::upload::PassResult<sync::upload::UploadStats> run() {
    return sync::upload::run_pass(*dev.db, cfg(), dev.user, dev.device);
  }
  std::int64_t scalar(const std::string& sql, db::Params p = {}) {
    auto g = dev.db->lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error().message;
    return v ? *v : -1;
  }
  std::vector<sync::wire::RemoteOp> relay_entries() {
    auto page = sync::wire::get_ops(relay.url(), dev.device, dev.user_id, 0, 1000, std::nullopt);
    EXPECT_TRUE(page);
    return page ? page->ops : std::vector<sync::wire::RemoteOp>{};
  }
};

void expect_stats(const sync::upload::UploadStats& s, std::uint64_t batches, std::uint64_t posted,
                  std::uint64_t uploaded, std::uint64_t acked, std::uint64_t parked = 0) {
  EXPECT_EQ(s.batches, batches);
  EXPECT_EQ(s.posted, posted);
  EXPECT_EQ(s.uploaded, uploaded);
  EXPECT_EQ(s.acked, acked);
  EXPECT_EQ(s.parked, parked);
}

TEST(UploadPass, BatchesOfFiftyInStampOrderThenNothingLeft) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(f.add_row());
  auto s = f.run();
  ASSERT_TRUE(s) << s.error().text();
  expect_stats(*s, 3, 120, 120, 0);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE state = 'committed' AND user_seq IS NOT NULL"), 120);
  // The relay's order is this device's stamp order.
  auto entries = f.relay_entries();
  ASSERT_EQ(entries.size(), 120u);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(f.scalar("SELECT user_seq FROM op_log WHERE op_id = ?", {ids[i]}), entries[i].user_seq);
  auto again = f.run();
  ASSERT_TRUE(again);
  expect_stats(*again, 0, 0, 0, 0);

  // Inactive configuration: nothing is touched.
  f.add_row();
  auto off = f.cfg();
  off.enabled = false;
  auto none = sync::upload::run_pass(*f.dev.db, off, f.dev.user, f.dev.device);
  ASSERT_TRUE(none);
  expect_stats(*none, 0, 0, 0, 0);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE ciphertext IS NULL"), 1);
}

// Rows left behind by a pass that stopped part-way are sent again without a second entry: a
// failed POST (sealed, local_only), a PUT that never ran or failed (pending_upload), and a PUT
// whose answer was lost (pending_upload, but the relay holds it).
TEST(UploadPass, InterruptedRowsGoUpOnceOnTheNextRun) {
  Fixture f;
  std::string sent = f.add_row();
  ASSERT_TRUE(f.run());
  const std::int64_t sent_seq = f.scalar("SELECT user_seq FROM op_log WHERE op_id = ?", {sent});
  std::string never_put = f.add_row();
  std::string failed_post = f.add_row();

  // With the relay gone the POST fails after sealing: ciphertexts stay, rows stay local_only.
  auto cfg = f.cfg();
  cfg.relay_url = "http://127.0.0.1:1";
  auto down = sync::upload::run_pass(*f.dev.db, cfg, f.dev.user, f.dev.device);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().is_db());
  EXPECT_EQ(down.error().text().rfind("transport: ", 0), 0u) << down.error().text();
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE ciphertext IS NOT NULL AND state = 'local_only'"), 2);
  std::string hash_before;
  {
    auto g = f.dev.db->lock();
    hash_before = sync::epoch::blob_hash(*g->conn().query_row(
        "SELECT ciphertext FROM op_log WHERE op_id = ?", {never_put}, [](const db::Row& r) { return r.blob(0); }));
  }
  {
    auto g = f.dev.db->lock();
    ASSERT_TRUE(g->conn().execute("UPDATE op_log SET state = 'pending_upload' WHERE op_id IN (?, ?)", {never_put, sent}));
    ASSERT_TRUE(g->conn().execute("UPDATE op_log SET user_seq = NULL WHERE op_id = ?", {sent}));
  }
  auto s = f.run();
  ASSERT_TRUE(s) << s.error().text();
  expect_stats(*s, 1, 3, 2, 1);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE state = 'committed'"), 3);
  EXPECT_EQ(f.scalar("SELECT user_seq FROM op_log WHERE op_id = ?", {sent}), sent_seq);
  auto entries = f.relay_entries();
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> hashes;
  for (const auto& e : entries) hashes.insert(e.blob_hash);
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_TRUE(hashes.contains(hash_before));
}

TEST(UploadPass, PoisonRowsAreParkedAndTheRestGoesUp) {
  Fixture f;
  std::string bad = f.add_row(std::string("not-a-uuid"));
  std::string good1 = f.add_row();
  std::string good2 = f.add_row();
  auto s = f.run();
  ASSERT_TRUE(s) << s.error().text();
  expect_stats(*s, 1, 2, 2, 0, 1);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE state = 'committed' AND op_id IN (?, ?)", {good1, good2}), 2);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE op_id = ? AND state = 'local_only'", {bad}), 1);
  {
    auto g = f.dev.db->lock();
    auto line = sync::upload::parked_summary(g->conn());
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "1 operation(s) not uploaded: op_id not-a-uuid is not a valid UUID: " +
                          sync::primitives::Uuid::parse("not-a-uuid").error().message);
  }
  // Later runs pass it over, until the mark is lifted.
  auto again = f.run();
  ASSERT_TRUE(again);
  expect_stats(*again, 0, 0, 0, 0);
  {
    auto g = f.dev.db->lock();
    EXPECT_EQ(*sync::upload::clear_parked(g->conn()), 1);
    EXPECT_FALSE(*sync::upload::parked_summary(g->conn()));
  }
  auto lifted = f.run();
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->parked, 1u);
}

// After a rotation, a row recorded under the old epoch but never sealed goes up under the current
// epoch's keys; a row sealed before the rotation keeps its bytes and its epoch.
TEST(UploadPass, UnsealedRowsAreSealedUnderTheCurrentEpoch) {
  Fixture f(7);
  std::string early = f.add_row();
  {  // seal `early` under epoch 0 without sending it
    auto cfg = f.cfg();
    cfg.relay_url = "http://127.0.0.1:1";
    ASSERT_FALSE(sync::upload::run_pass(*f.dev.db, cfg, f.dev.user, f.dev.device));
  }
  std::string late = f.add_row(std::nullopt, 0);
  TempDir other_dir;
  auto other = open_device(other_dir.path, f.relay.url(), 7, false, "to revoke");
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(sync::wire::devices::revoke_device(f.relay.url(), f.dev.device, f.dev.user_id,
                                                 other->device.device_id.to_string()));
  sync::wire::epochs::RelayEpochs epochs(f.relay.url(), f.dev.user_id, f.dev.device);
  auto rotated = sync::rotation::rotate_after_revoke(*f.dev.db, f.dev.device, epochs,
                                                     other->device.device_id.to_string());
  ASSERT_TRUE(rotated) << rotated.error().message;
  ASSERT_EQ(*rotated, 1);

  auto s = f.run();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->uploaded, 2u);
  EXPECT_EQ(f.scalar("SELECT epoch FROM op_log WHERE op_id = ?", {early}), 0);
  EXPECT_EQ(f.scalar("SELECT epoch FROM op_log WHERE op_id = ?", {late}), 1);
  for (const auto& e : f.relay_entries()) {
    auto body = sync::wire::fetch_entry_blob(f.relay.url(), f.dev.device, f.dev.user_id, e);
    ASSERT_TRUE(body);
    auto g = f.dev.db->lock();
    auto key = sync::epoch::content_master_key_for_epoch(g->conn(), f.dev.user, e.epoch);
    ASSERT_TRUE(key && *key);
    auto opened = sync::op_auth::open_authored((**key).span(), *body);
    EXPECT_TRUE(opened) << "entry of epoch " << e.epoch << " does not open under that epoch's key";
  }
}

// What another writer does to the rows at a point of the run: a reset of the upload state (a relay
// or account change, a force re-upload) that does not wait for the pass.
std::atomic<db::DbHandle*> g_reset_db{nullptr};
std::string g_reset_point;
void reset_once_at(std::string_view point) {
  if (point != g_reset_point) return;
  auto* db = g_reset_db.exchange(nullptr);
  if (!db) return;
  auto g = db->lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->conn().execute_batch(
      "UPDATE op_log SET state = 'local_only', ciphertext = NULL, user_seq = NULL WHERE state != 'received'"));
}

// The relay's answers arrive for rows that a reset made unsent meanwhile: none of them is committed
// with that relay's sequence number, no body is sent for them after the reset, and the next run
// seals and sends them anew (here to the same relay, which holds each operation once).
TEST(UploadPass, AnswersForRowsAResetMadeUnsentCommitNothing) {
  struct Case {
    const char* point;
    std::size_t put_before;  // bodies the relay received before the reset
  };
  for (const Case c : {Case{"post_answered", 0}, Case{"put_answered", 1}}) {
    SCOPED_TRACE(c.point);
    Fixture f;
    for (int i = 0; i < 3; ++i) f.add_row();
    g_reset_point = c.point;
    g_reset_db = f.dev.db.get();
    sync::upload::set_pass_hook(&reset_once_at);
    auto s = f.run();
    sync::upload::set_pass_hook(nullptr);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->acked + s->uploaded, 0u);
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE state = 'local_only' AND ciphertext IS NULL AND user_seq IS NULL"), 3);
    EXPECT_EQ(f.relay_entries().size(), c.put_before);

    auto again = f.run();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE state = 'committed' AND user_seq IS NOT NULL"), 3);
    EXPECT_EQ(f.relay_entries().size(), 3u);  // each once: a body the relay holds already is acknowledged
  }
}

// Once the relay has them, rows keep no sealed copy and the older saves of a field are compacted.
// A forced re-upload then has nothing left to send of the compacted ones, and seals the kept save
// anew from its payload: the relay acknowledges it (it holds it already) and the new seal opens to
// the same payload.
TEST(UploadPass, AForcedReuploadAfterCompactionSealsTheKeptSaveAnew) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(sync::primitives::Uuid::random_v4().to_string());
    const std::string payload = R"({"fields":{"content_json":"draft )" + std::to_string(i) + R"("},"hlc_ts":)" +
                                std::to_string(f.next_ts) + R"(,"op":"save_page_content","page_id":"p-1"})";
    {
      auto g = f.dev.db->lock();
      ASSERT_TRUE(g->conn().execute(
          "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at) "
          "VALUES (?, 'page_blob', 'p-1', 1, CAST(? AS BLOB), ?, 'local_only', 0, 0)",
          {ids.back(), payload, f.next_ts++}));
    }
    auto s = f.run();
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->uploaded, 1u);
  }
  // As at launch: the walk over the whole log first.
  auto compacted = op_log::compaction::run(*f.dev.db, {}, {}, op_log::compaction::Scope::with_sweep);
  ASSERT_TRUE(compacted) << compacted.error().message;
  EXPECT_EQ(*compacted, 2);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE ciphertext IS NOT NULL"), 0);

  {
    auto g = f.dev.db->lock();
    ASSERT_TRUE(g->conn().execute_batch(
        "UPDATE op_log SET ciphertext = NULL, state = 'local_only', user_seq = NULL WHERE state IN ('committed', "
        "'pending_upload'); UPDATE sync_state SET last_seen_user_seq = 0;"));
  }
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log"), 1);
  auto s = f.run();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->posted, 1u);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM op_log WHERE op_id = ? AND state = 'committed' AND user_seq IS NOT NULL",
                     {ids.back()}),
            1);
  EXPECT_EQ(f.relay_entries().size(), 3u);
  auto g = f.dev.db->lock();
  auto row = g->conn().query_row("SELECT ciphertext, payload_blob, epoch FROM op_log WHERE op_id = ?", {ids.back()},
                                 [](const db::Row& r) -> Result<std::tuple<db::Blob, db::Blob, std::int64_t>> {
                                   return std::tuple{*r.blob(0), *r.blob(1), *r.integer(2)};
                                 });
  ASSERT_TRUE(row) << row.error().message;
  auto key = sync::epoch::content_master_key_for_epoch(g->conn(), f.dev.user, std::get<2>(*row));
  ASSERT_TRUE(key && *key);
  auto opened = sync::op_auth::open_authored((**key).span(), std::get<0>(*row));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, std::get<1>(*row));
}

}  // namespace
}  // namespace velbrin::sync_e2e
