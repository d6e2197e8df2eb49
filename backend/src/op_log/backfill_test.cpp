// The backfill on a real WAL file on disk: rows written before the log existed are each recorded
// exactly once, per kind, in batches that each hold the lock for one batch only.
#include "op_log/backfill.h"

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "op_log/hlc.h"
#include "op_log/test_db.h"
#include "time/time.h"

namespace velbrin::op_log::backfill {
namespace {

using op_log::testing::count;

class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = db::share(file.open());
    auto g = handle->lock();
    engine = *hlc::load(g->conn());
  }
  // Fills the tables inside one transaction (fast on a file with full synchronisation).
  void seed(int lineages, int pages, int pins, std::vector<std::pair<std::string, std::string>> settings = {}) {
    auto g = handle->lock();
    auto& c = g->conn();
    ASSERT_TRUE(c.execute_batch("BEGIN"));
    for (int i = 0; i < lineages; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO lineages (id, name, created_at, parent_id) VALUES (?, ?, 'c', NULL)",
                            {fmt::format("t{}", i), fmt::format("trail {}", i)}));
    for (int i = 0; i < pages; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_shifted) "
                            "VALUES (?, '2024-05-01', ?, 'c', 'u', ?, '  ')",
                            {fmt::format("p{}", i), i + 1, i % 2 ? db::Param("{\"type\":\"doc\"}") : db::Param(nullptr)}));
    for (int i = 0; i < pins; ++i)
      ASSERT_TRUE(c.execute("INSERT INTO shared_objects (id, source_page_id, object_type, content, auto_insert, position, "
                            "created_at, updated_at) VALUES (?, NULL, 'quote', 'c', ?, ?, 'c', 'u')",
                            {fmt::format("s{}", i), i % 2, i}));
    for (auto& [k, v] : settings) ASSERT_TRUE(c.execute("INSERT INTO settings (key, value) VALUES (?, ?)", {k, v}));
    ASSERT_TRUE(c.execute_batch("COMMIT"));
  }
  std::int64_t q(const std::string& sql, const db::Params& p = {}) {
    auto g = handle->lock();
    return count(g->conn(), sql, p);
  }
  std::string cursor() {
    auto g = handle->lock();
    auto v = g->conn().query_row("SELECT value FROM op_log_meta WHERE key = 'backfill_cursor'", {},
                                 [](const db::Row& r) { return r.text(0); });
    return v ? *v : "<none>";
  }
  StepResult step() {
    auto r = run_batch(*handle, *engine, kBatchRows);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : StepResult{};
  }

  op_log::testing::FileDb file;
  std::shared_ptr<db::DbHandle> handle;
  SharedEngine engine;
};

TEST_F(Backfill, OwnerStopsAndJoinsItsThreads) {
  seed(0, 250, 0);
  {
    BackfillThreads threads;
    threads.start(handle, engine);
    threads.start(handle, engine);
  }
  // Joined, whether they had finished or were stopped: neither thread still holds the database.
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(engine.use_count(), 1);
  const std::int64_t recorded = q("SELECT COUNT(*) FROM op_log");

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0), stop.get_token()), RunEnd::Stopped);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log"), recorded);
}

TEST_F(Backfill, EmptyDatabaseTakesFourSteps) {
  testing::LogCapture log("velbrin_lib::op_log::backfill");
  EXPECT_FALSE(step().complete);
  EXPECT_EQ(cursor(), "pages");
  EXPECT_FALSE(step().complete);
  EXPECT_FALSE(step().complete);
  EXPECT_EQ(cursor(), "settings");
  EXPECT_TRUE(step().complete);  // no shared settings: "done" and the flag in the same step
  EXPECT_EQ(cursor(), "done");
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log_meta WHERE key = 'backfill_complete' AND value = 'true'"), 1);
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Complete);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"op_log backfill complete"});
}

TEST_F(Backfill, BatchesOf100And101) {
  seed(100, 101, 3, {{"theme", "dark"}, {"ui_scale", "1.5"}, {"sync_revoked", "0"}, {"global_shortcut", "x"},
                     {"snapshot_last_seq", "9"}, {"encryption_enabled", "true"}, {"close_to_tray", "true"}});
  struct Want {
    std::int64_t handled;
    const char* cursor;
    bool complete;
  } steps[] = {{100, "lineages", false}, {0, "pages", false}, {100, "pages", false}, {1, "pins", false},
               {3, "settings", false},   {2, "done", false},  {0, "done", true}};
  for (const auto& w : steps) {
    auto s = step();
    EXPECT_EQ(s.handled, w.handled) << w.cursor;
    EXPECT_EQ(s.complete, w.complete) << w.cursor;
    EXPECT_EQ(cursor(), w.cursor);
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log WHERE op_kind = 'lineage_op' AND payload_blob LIKE '%\"op\":\"backfill_create_lineage\"%'"), 100);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob' AND payload_blob LIKE '%\"op\":\"backfill_page_initial_state\"%'"), 101);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log WHERE op_kind = 'pin_op' AND payload_blob LIKE '%\"op\":\"backfill_create_pin\"%'"), 3);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op'"), 2);  // device-local keys dropped
  // The page stamps follow the fields the backfill carried: content where there was a document,
  // never the blank reflection.
  EXPECT_EQ(q("SELECT COUNT(*) FROM pages WHERE hlc_content > 0"), 50);
  EXPECT_EQ(q("SELECT COUNT(*) FROM pages WHERE hlc_shifted > 0 OR hlc_focus > 0 OR hlc_lineage > 0"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM pages WHERE applied_hlc_ts > 0"), 101);
  // A pin's payload as the merge on other devices reads it.
  auto g = handle->lock();
  auto p = g->conn().query_row("SELECT CAST(payload_blob AS TEXT), hlc_ts FROM op_log WHERE doc_id = 's1'", {},
                               [](const db::Row& r) -> Result<std::string> {
                                 return *r.text(0) + "|" + std::to_string(*r.integer(1));
                               });
  const auto bar = p->find('|');
  EXPECT_EQ(p->substr(0, bar),
            "{\"fields\":{\"auto_insert\":true,\"content\":\"c\",\"lineage_id\":null,\"object_type\":\"quote\",\"position\":1,"
            "\"source_page_id\":null,\"status\":\"open\",\"title\":null},\"hlc_ts\":" + p->substr(bar + 1) +
                ",\"op\":\"backfill_create_pin\",\"pin_id\":\"s1\"}");
}

TEST_F(Backfill, TwoThreadsRecordEachRowOnceAndHoldTheLockOneBatchAtATime) {
  seed(3, 250, 120, {{"theme", "dark"}, {"lang", "en"}});
  // Counts of op_log rows at the end of every possible step: an observer that can only take the
  // lock between steps must never see anything else.
  std::set<std::int64_t> boundaries{0, 3, 103, 203, 253, 353, 373, 375};
  std::atomic<bool> done{false};
  std::set<std::int64_t> seen;
  std::thread observer([&] {
    while (!done.load()) {
      seen.insert(q("SELECT COUNT(*) FROM op_log"));
      std::this_thread::yield();
    }
  });
  RunEnd a{}, b{};
  std::thread t1([&] { a = run(*handle, *engine, std::chrono::milliseconds(1)); });
  std::thread t2([&] { b = run(*handle, *engine, std::chrono::milliseconds(1)); });
  t1.join();
  t2.join();
  done = true;
  observer.join();
  EXPECT_EQ(a, RunEnd::Complete);
  EXPECT_EQ(b, RunEnd::Complete);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log"), 375);
  EXPECT_EQ(q("SELECT COUNT(*) FROM (SELECT doc_id FROM op_log WHERE doc_id IS NOT NULL GROUP BY doc_id HAVING COUNT(*) > 1)"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log WHERE op_kind = 'setting_op'"), 2);
  for (auto n : seen) EXPECT_TRUE(boundaries.count(n)) << "observed " << n << " rows: a step released the lock mid-batch";
}

TEST_F(Backfill, RecordedTestAndRearm) {
  seed(0, 3, 0);
  {
    auto g = handle->lock();  // p0 already has an ordinary operation: it counts as recorded (S = 0)
    ASSERT_TRUE(engine->apply(g->conn(), NewOp{"page_blob", "p0", {{"op", "save_page_content"}, {"fields", {{"content_json", "{}"}}}}, 1}));
  }
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Complete);
  const auto backfills = [&] { return q("SELECT COUNT(*) FROM op_log WHERE CAST(payload_blob AS TEXT) LIKE '%\"op\":\"backfill%'"); };
  EXPECT_EQ(backfills(), 2);

  auto rearm = [&](const std::string& since) {
    auto g = handle->lock();
    ASSERT_TRUE(g->conn().execute("DELETE FROM op_log_meta WHERE key IN ('backfill_complete', 'backfill_cursor')"));
    ASSERT_TRUE(g->conn().execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_since', ?)", {since}));
  };
  // A since-time after every operation: all three pages are recorded again.
  rearm(std::to_string(time::now_ms() + 60'000));
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Complete);
  EXPECT_EQ(backfills(), 5);
  // A since-time before them: this device's backfill operations at or after it count; no new ones.
  rearm("1");
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Complete);
  EXPECT_EQ(backfills(), 5);
  // An unreadable since-time counts as 0: any operation marks a row as recorded.
  rearm("abc");
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Complete);
  EXPECT_EQ(backfills(), 5);
  // A flag other than "true" does not stop it; an unknown cursor completes at once.
  {
    auto g = handle->lock();
    ASSERT_TRUE(g->conn().execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_complete', '1')"));
    ASSERT_TRUE(g->conn().execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_cursor', 'elsewhere')"));
  }
  EXPECT_TRUE(step().complete);
  EXPECT_EQ(q("SELECT COUNT(*) FROM op_log_meta WHERE key = 'backfill_complete' AND value = 'true'"), 1);
}

TEST_F(Backfill, FruitlessFullBatchesEndTheRun) {
  seed(0, 150, 0);
  {
    auto g = handle->lock();  // every page operation is refused by the database
    ASSERT_TRUE(g->conn().execute_batch(
        "CREATE TRIGGER refuse_pages BEFORE INSERT ON op_log WHEN NEW.op_kind = 'page_blob' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  testing::LogCapture log("velbrin_lib::op_log::backfill");
  testing::LogCapture silent("velbrin_lib::op_log");
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::GaveUp);
  EXPECT_EQ(cursor(), "pages");
  EXPECT_EQ(silent.lines().size(), 300u);  // three batches of 100, each row's failure logged once
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "op_log backfill gave up: 3 consecutive batches of 100 rows recorded nothing");
}

TEST_F(Backfill, UnreadableRowFailsTheStep) {
  seed(1, 0, 0);
  {
    auto g = handle->lock();
    ASSERT_TRUE(g->conn().execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('bad', 'd', 'one', 'c', 'u')"));
  }
  testing::LogCapture log("velbrin_lib::op_log::backfill");
  EXPECT_EQ(run(*handle, *engine, std::chrono::milliseconds(0)), RunEnd::Failed);
  EXPECT_EQ(cursor(), "pages");  // the trail step succeeded; the cursor stays where it put it
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("op_log backfill batch failed (silent): Invalid column type", 0), 0u) << log.lines()[0];
  handle->clear_poison();
}

TEST_F(Backfill, PoisonedLock) {
  try {
    auto g = handle->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto r = run_batch(*handle, *engine, kBatchRows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velbrin::op_log::backfill
