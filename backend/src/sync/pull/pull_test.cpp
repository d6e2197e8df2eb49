// The pull pass against a real relay, devices on real database files.
#include "sync/pull/pull.h"

#include <gtest/gtest.h>

#include "sync/snapshot/test_support.h"
#include "db/open.h"
#include "sync/rotation.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "time/time.h"

namespace velbrin::sync::pull {
namespace {

using namespace sync::testing;

std::int64_t stamp_now(std::int64_t plus_ms = 0) { return (time::now_ms() + plus_ms) << 16; }

struct World {
  RelayProcess relay;
  Account a = relay::testing::new_account(relay.url(), 11);
  keys::DeviceKeys writer = relay::testing::recover_device(relay.url(), a, "writer");
  Device b{relay.url(), a, relay::testing::recover_device(relay.url(), a, "reader")};

  std::expected<PullStats, SyncPassError> pull() { return run_pass(b.db, b.cfg(), a.user, b.keys, *b.engine); }
  Uploaded setting(const std::string& key, const std::string& value, Seal how = Seal::Good, std::int64_t epoch = 0) {
    return upload_op(relay.url(), a, writer, "setting_op", setting_payload(key, value, stamp_now()), how, epoch);
  }
};

std::string display(const SyncPassError& e) { return e.text(); }

TEST(PullPass, StoresMergesAndMovesTheCursorOnce) {
  World w;
  auto one = w.setting("theme", "dark");
  auto two = w.setting("font", "serif");
  auto stats = w.pull();
  ASSERT_TRUE(stats) << display(stats.error());
  EXPECT_EQ(*stats, (PullStats{.batches = 1, .fetched = 2, .received = 2}));
  EXPECT_EQ(w.b.cursor(), two.user_seq);
  EXPECT_EQ(w.b.text("SELECT value FROM settings WHERE key = 'font'"), "serif");
  // The stored row names the device whose signature verified, and keeps the body as fetched.
  EXPECT_EQ(w.b.text("SELECT device_id FROM op_log WHERE op_id = ?", {one.op_id}), w.writer.device_id.to_string());
  EXPECT_EQ(w.b.text("SELECT state || ':' || user_seq || ':' || coalesce(merge_error, '-') FROM op_log WHERE op_id = ?",
                     {two.op_id}),
            "received:" + std::to_string(two.user_seq) + ":-");
  EXPECT_EQ(w.b.text("SELECT length(ciphertext) > 16 FROM op_log WHERE op_id = ?", {one.op_id}), "1");

  auto again = w.pull();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PullStats{});
}

TEST(PullPass, NotActiveSendsNothing) {
  World w;
  w.setting("theme", "dark");
  auto cfg = w.b.cfg();
  cfg.enabled = false;
  auto stats = run_pass(w.b.db, cfg, w.a.user, w.b.keys, *w.b.engine);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, PullStats{});
  EXPECT_EQ(w.b.cursor(), 0);
}

// Bodies that cannot be trusted are given up for good: nothing stored, nothing merged, the
// cursor past them.
TEST(PullPass, UntrustedBodiesAreGivenUp) {
  struct Case {
    const char* name;
    Seal how;
  } cases[] = {{"no author record", Seal::NoAuthor}, {"signed under another account", Seal::OtherSigner},
               {"sealed under another key", Seal::OtherKey}};
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = w.setting("theme", c.name, c.how);
    auto stats = w.pull();
    ASSERT_TRUE(stats) << display(stats.error());
    EXPECT_EQ(stats->decrypt_skip, 1u);
    EXPECT_EQ(stats->received, 0u);
    EXPECT_EQ(w.b.cursor(), bad.user_seq);
    EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM op_log"), "0");
    EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), "0");
  }
}

// No key for an entry's epoch: an older epoch is one this device was never given and is skipped;
// a newer one is not adopted yet, so the pass stops before it and keeps its cursor.
TEST(PullPass, MissingEpochKeyOlderSkipsNewerStops) {
  World w;
  // The writer's side revokes two devices, so the relay knows epochs 1 and 2.
  db::DbHandle writer_db{*db::open_in_memory_with_schema()};
  wire::epochs::RelayEpochs via(w.relay.url(), w.a.uid, w.writer);
  for (const char* label : {"lost one", "lost two"}) {
    auto gone = relay::testing::recover_device(w.relay.url(), w.a, label);
    ASSERT_TRUE(wire::devices::revoke_device(w.relay.url(), w.writer, w.a.uid, gone.device_id.to_string()));
    ASSERT_TRUE(rotation::rotate_after_revoke(writer_db, w.writer, via, gone.device_id.to_string()));
  }
  // This device is at epoch 1 without its key (never given it), and has not adopted 2 yet.
  w.b.exec("UPDATE sync_state SET current_epoch = 1 WHERE id = 1");
  auto old_epoch = w.setting("theme", "old", Seal::Good, 1);
  auto fine = w.setting("font", "serif", Seal::Good, 0);
  auto ahead = w.setting("size", "big", Seal::Good, 2);
  w.setting("after", "x", Seal::Good, 0);

  auto stats = w.pull();
  ASSERT_FALSE(stats);
  EXPECT_EQ(display(stats.error()), "db: no content key for epoch 2 yet (user_seq=" + std::to_string(ahead.user_seq) +
                                        ", this device is at epoch 1)");
  EXPECT_EQ(w.b.cursor(), fine.user_seq);
  EXPECT_GT(fine.user_seq, old_epoch.user_seq);
  EXPECT_EQ(w.b.text("SELECT group_concat(key) FROM settings WHERE key IN ('theme','font','size','after')"), "font");
}

TEST(PullPass, ABodyThatFailsItsCheckEndsTheRunAfterTheEntriesBeforeIt) {
  World w;
  w.setting("k1", "a");
  auto second = w.setting("k2", "b");
  auto third = w.setting("k3", "c");
  damage_blob_on_relay(w.relay, third.blob_hash);
  auto stats = w.pull();
  ASSERT_FALSE(stats);
  EXPECT_FALSE(stats.error().is_db()) << display(stats.error());
  EXPECT_EQ(w.b.cursor(), second.user_seq);
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM op_log"), "2");
}

// A concurrent pass that got further keeps its cursor: this one never moves it back.
TEST(PullPass, TheCursorOnlyMovesForward) {
  World w;
  auto first = w.setting("k1", "a");
  auto cfg = w.b.cfg();
  w.b.exec("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {first.user_seq + 1000});
  auto stats = run_pass(w.b.db, cfg, w.a.user, w.b.keys, *w.b.engine);
  ASSERT_TRUE(stats) << display(stats.error());
  EXPECT_EQ(stats->received, 1u);
  EXPECT_EQ(w.b.cursor(), first.user_seq + 1000);
}

// Row, merge and cursor commit together: when the cursor write fails, the row and its merge are
// gone too, so the next pass fetches the entry again instead of seeing a duplicate.
TEST(PullPass, AFailedCursorWriteLeavesNoRowAndNoMerge) {
  World w;
  w.setting("theme", "dark");
  w.b.exec(
      "CREATE TRIGGER refuse_cursor BEFORE UPDATE OF last_seen_user_seq ON sync_state "
      "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END");
  auto stats = w.pull();
  ASSERT_FALSE(stats);
  EXPECT_EQ(display(stats.error()), "db: cursor refused");
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM op_log"), "0");
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), "0");
  w.b.exec("DROP TRIGGER refuse_cursor");
  auto retry = w.pull();
  ASSERT_TRUE(retry) << display(retry.error());
  EXPECT_EQ(retry->received, 1u);
  EXPECT_EQ(w.b.text("SELECT value FROM settings WHERE key = 'theme'"), "dark");
}

// Entries are committed in batches: a local failure part-way gives back the open batch whole,
// cursor included, so whatever stays stored lies at or before the cursor and the next pass brings
// the rest exactly once.
TEST(PullPass, AFailureInsideABatchKeepsRowsAndCursorTogether) {
  World w;
  std::vector<Uploaded> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(w.setting("k" + std::to_string(i), "v" + std::to_string(i)));
  w.b.exec("CREATE TRIGGER refuse_fifth BEFORE INSERT ON op_log WHEN NEW.user_seq = " +
           std::to_string(sent[4].user_seq) + " BEGIN SELECT RAISE(ABORT, 'fifth refused'); END");
  auto stats = w.pull();
  ASSERT_FALSE(stats);
  EXPECT_EQ(display(stats.error()), "db: fifth refused");
  const auto cursor = w.b.cursor();
  EXPECT_LT(cursor, sent[4].user_seq);
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM op_log WHERE user_seq > ?", {cursor}), "0");
  std::int64_t kept = 0;
  for (const auto& u : sent) kept += u.user_seq <= cursor ? 1 : 0;
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM op_log"), std::to_string(kept));
  EXPECT_EQ(w.b.text("SELECT COUNT(*) FROM settings WHERE key GLOB 'k[0-9]'"), std::to_string(kept));

  w.b.exec("DROP TRIGGER refuse_fifth");
  auto retry = w.pull();
  ASSERT_TRUE(retry) << display(retry.error());
  EXPECT_EQ(retry->received, static_cast<std::uint64_t>(6 - kept));
  EXPECT_EQ(w.b.cursor(), sent.back().user_seq);
  EXPECT_EQ(w.b.text("SELECT COUNT(DISTINCT op_id) || '/' || COUNT(*) FROM op_log"), "6/6");
  EXPECT_EQ(w.b.text("SELECT group_concat(value, ',') FROM (SELECT value FROM settings WHERE key GLOB 'k[0-9]' ORDER BY key)"),
            "v0,v1,v2,v3,v4,v5");
}

// The clock of the receiving device moves past every stamp it stored (within a day ahead); a
// stamp further ahead is stored as 0 and leaves the clock alone.
TEST(PullPass, StoredStampsRaiseTheClock) {
  World w;
  const std::int64_t hour_ahead = stamp_now(3'600'000);
  w.setting("near", "x");
  upload_op(w.relay.url(), w.a, w.writer, "setting_op", setting_payload("ahead", "y", hour_ahead));
  auto far = upload_op(w.relay.url(), w.a, w.writer, "setting_op", setting_payload("far", "z", stamp_now(2 * 86'400'000)));
  ASSERT_TRUE(w.pull());
  const auto clock = w.b.engine->state();
  EXPECT_EQ(clock.physical_ms, hour_ahead >> 16);
  EXPECT_EQ(w.b.text("SELECT hlc_ts FROM op_log WHERE op_id = ?", {far.op_id}), "0");
}

// A merge that fails is kept on its row; a payload that is not JSON is given up at once.
TEST(PullPass, MergeFailuresAreRecordedAndHopelessOnesGivenUp) {
  World w;
  auto bad = upload_op(w.relay.url(), w.a, w.writer, "page_blob", "{not json");
  auto stats = w.pull();
  ASSERT_TRUE(stats) << display(stats.error());
  EXPECT_EQ(stats->received, 0u);
  EXPECT_EQ(w.b.cursor(), bad.user_seq);
  EXPECT_EQ(w.b.text("SELECT merge_error || ' / ' || merge_attempts FROM op_log WHERE op_id = ?", {bad.op_id}),
            "skipped_malformed (op_kind=page_blob, user_seq=" + std::to_string(bad.user_seq) + ") / " +
                std::to_string(kMaxReplayAttempts));
}

// A received row carries the payload's "op" and page id in its key columns, as a recorded one does,
// so the page lookups find it; a payload that is not JSON leaves them empty.
TEST(PullPass, ReceivedRowsCarryTheirKeyColumns) {
  World w;
  const std::string page = R"({"fields":{"date":"2024-06-10","page_number":1},"hlc_ts":)" + std::to_string(stamp_now()) +
                           R"(,"op":"create_new_page","page_id":"p-remote"})";
  auto made = upload_op(w.relay.url(), w.a, w.writer, "page_blob", page);
  auto bad = upload_op(w.relay.url(), w.a, w.writer, "page_blob", "{not json");
  auto stats = w.pull();
  ASSERT_TRUE(stats) << display(stats.error());
  const std::string columns = "SELECT coalesce(payload_op, '-') || ':' || coalesce(payload_page_id, '-') FROM op_log WHERE op_id = ?";
  EXPECT_EQ(w.b.text(columns, {made.op_id}), "create_new_page:p-remote");
  EXPECT_EQ(w.b.text(columns, {bad.op_id}), "-:-");
}

// The replay cures what now merges, gives up what never can, and tries a bounded number of rows.
TEST(Replay, CuresGivesUpAndIsBounded) {
  test_fixtures::TempDir dir("velbrin_replay");
  auto conn = test_fixtures::open_schema_copy(dir.path() / "r.db");
  auto row = [&](const std::string& id, std::int64_t seq, const std::string& kind, const std::string& payload) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, user_seq, applied_at, created_at, merge_error) "
        "VALUES (?, ?, ?, 1, 'received', ?, 0, 0, 'first failure')",
        {id, kind, db::Blob(payload.begin(), payload.end()), seq}));
  };
  row("cures", 3, "setting_op", setting_payload("theme", "dark", 5));
  row("not-json", 4, "page_blob", "{oops");
  row("keeps-failing", 5, "setting_op", R"({"op":"set","value":"x","hlc_ts":5})");
  auto state = [&](const std::string& id) {
    return *conn.query_row("SELECT coalesce(merge_error, '-') || '/' || merge_attempts FROM op_log WHERE op_id = ?",
                           {id}, [](const db::Row& r) { return r.text(0); });
  };

  auto first = replay_failed_merges(conn, 2);  // the third row waits for the next call
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(state("cures"), "-/0");
  EXPECT_EQ(state("not-json"), "first failure/" + std::to_string(kMaxReplayAttempts));
  EXPECT_EQ(state("keeps-failing"), "first failure/0");

  for (int i = 0; i < kMaxReplayAttempts + 5; ++i) ASSERT_TRUE(replay_failed_merges(conn));
  EXPECT_EQ(state("keeps-failing"), "first failure/" + std::to_string(kMaxReplayAttempts));
  auto none = replay_failed_merges(conn);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(*conn.query_row("SELECT value FROM settings WHERE key = 'theme'", {}, [](const db::Row& r) { return r.text(0); }),
            "dark");
}

TEST(MergeOrder, BySequenceThenKindPriority) {
  auto op = [](std::int64_t seq, const char* kind) {
    wire::RemoteOp o;
    o.user_seq = seq;
    o.op_kind = kind;
    return o;
  };
  std::vector<wire::RemoteOp> page = {op(7, "page_blob"),  op(9, "page_blob"),       op(9, "setting_op"),
                                      op(5, "tombstone"),  op(9, "attachment_blob"), op(9, "snapshot"),
                                      op(6, "pin_op"),     op(-1, "Pin_op"),         op(9, "page_yjs")};
  sort_for_merge(page);
  std::vector<std::string> got;
  for (const auto& o : page) got.push_back(std::to_string(o.user_seq) + ":" + o.op_kind);
  EXPECT_EQ(got, (std::vector<std::string>{"-1:Pin_op", "5:tombstone", "6:pin_op", "7:page_blob", "9:setting_op",
                                           "9:page_blob", "9:page_yjs", "9:attachment_blob", "9:snapshot"}));
}

TEST(Prefetch, ChoosesUnknownEntriesWithinTheByteBudget) {
  auto op = [](std::int64_t seq, std::int64_t size, const char* kind = "page_blob") {
    wire::RemoteOp o;
    o.user_seq = seq;
    o.blob_size = size;
    o.op_kind = kind;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<wire::RemoteOp> page;
    std::set<std::int64_t> known;
    std::uint64_t budget;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"known and snapshot entries are left out", {op(1, 10), op(2, 10), op(3, 10, "snapshot")}, {1}, 100, {2}},
      {"the budget stops the fetch ahead", {op(1, 40), op(2, 40), op(3, 40)}, {}, 100, {1, 2}},
      {"an absurd size is never fetched", {op(1, -1), op(2, kMaxEntryBytes + 1), op(3, 5)}, {}, 100, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> got;
    for (const auto* o : choose_prefetch(c.page, c.known, c.budget)) got.push_back(o->user_seq);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Prefetch, OneBadBodyLeavesTheOthersGood) {
  World w;
  std::vector<wire::RemoteOp> listed;
  std::vector<Uploaded> up;
  for (int i = 0; i < 8; ++i) up.push_back(w.setting("k" + std::to_string(i), "v"));
  damage_blob_on_relay(w.relay, up[5].blob_hash);
  auto page = wire::get_ops(w.relay.url(), w.b.keys, w.a.uid, 0, 100, std::nullopt);
  ASSERT_TRUE(page);
  std::vector<const wire::RemoteOp*> ptrs;
  for (const auto& o : page->ops) ptrs.push_back(&o);
  auto got = prefetch_blobs(ptrs, w.relay.url(), w.a.uid, w.b.keys);
  ASSERT_EQ(got.size(), 8u);
  for (const auto& u : up) {
    ASSERT_TRUE(got.contains(u.user_seq));
    EXPECT_EQ(got.at(u.user_seq).has_value(), u.user_seq != up[5].user_seq) << u.user_seq;
  }
  EXPECT_TRUE(prefetch_blobs({}, w.relay.url(), w.a.uid, w.b.keys).empty());
}

}  // namespace
}  // namespace velbrin::sync::pull
