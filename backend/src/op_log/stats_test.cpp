/*
 * Tests the log summary against an in-memory database, checking both the collected values and the
 * exact text of the two renderings. The cases cover an empty log, a small log with known figures,
 * counts that must stay in step with the log through a series of writes, and which missing tables
 * make collect fail. Each test opens its own database, so no rows carry over between them.
 */
#include "op_log/stats.h"

#include <algorithm>

#include "db/migrations.h"
#include "json/write.h"
#include "op_log/test_db.h"

namespace velbrin::op_log {
namespace {

// With no rows, the sums read as 0 rather than NULL, the kinds list is empty and the clock shows
// as None in the line and null in the JSON.
TEST(OpLogStats, EmptyLog) {
  auto conn = testing::memory_db();
  auto s = stats::collect(conn);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(stats::log_line(*s), "op_log_stats total=0 local_only=0 pending_upload=0 failed=0 backfill=false hlc=None/None kinds=[] compacted=0");
  EXPECT_EQ(json::dump_compact(stats::to_json(*s)),
            R"({"total":0,"by_kind":[],"backfill_complete":false,"hlc_physical_ms":null,"hlc_logical":null,"local_only":0,"pending_upload":0,"failed":0,"compacted":0})");
}

TEST(OpLogStats, CountsKindsFlagAndClock) {
  auto conn = testing::memory_db();
  // A null merge_error is bound as SQL NULL, which marks the row as not failed.
  auto add = [&](const char* id, const char* kind, const char* state, const char* merge_error) {
    ASSERT_TRUE(conn.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, merge_error) "
                             "VALUES (?, ?, X'7B7D', 1, ?, 0, 0, ?)",
                             {id, kind, state, merge_error ? db::Param(merge_error) : db::Param(nullptr)}));
  };
  // Rows 1 and 5 give local_only=2, row 2 gives pending_upload=1, and rows 2 and 4 give failed=2
  // although their states differ. Rows 2, 3 and 5 make page_blob=3, leaving setting_op=2. A
  // setting_op goes in first, so the expected order of kinds comes from the query and not from
  // insertion.
  add("1", "setting_op", "local_only", nullptr);
  add("2", "page_blob", "pending_upload", "bad");
  add("3", "page_blob", "committed", nullptr);
  add("4", "setting_op", "received", "bad");
  add("5", "page_blob", "local_only", nullptr);
  ASSERT_TRUE(conn.execute("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, 1714555800000, 3)"));
  struct Flag {
    const char* value;
    bool complete;
  } flags[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"true ", false}};
  // Each turn replaces the same key. The last value, "true " with a trailing space, stays stored,
  // which is why the renderings below expect backfill=false.
  for (const auto& f : flags) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_complete', ?)", {f.value}));
    auto s = stats::collect(conn);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->backfill_complete, f.complete) << f.value;
  }
  auto s = *stats::collect(conn);
  EXPECT_EQ(stats::log_line(s),
            "op_log_stats total=5 local_only=2 pending_upload=1 failed=2 backfill=false hlc=Some(1714555800000)/Some(3) "
            "kinds=[page_blob=3 setting_op=2] compacted=0");
  EXPECT_EQ(json::dump_compact(stats::to_json(s)),
            R"({"total":5,"by_kind":[{"kind":"page_blob","count":3},{"kind":"setting_op","count":2}],"backfill_complete":false,)"
            R"("hlc_physical_ms":1714555800000,"hlc_logical":3,"local_only":2,"pending_upload":1,"failed":2,"compacted":0})");
}

// The counts are kept as the log changes; after every kind of write (inserts, ignored duplicates,
// state and failure changes, a kind change, deletes, a delete of everything) they are what counting
// the log itself gives. A file whose log was written before the counts existed starts from its rows.
TEST(OpLogStats, KeptCountsMatchCountingTheLog) {
  auto conn = testing::memory_db();
  // The reference figures, counted from op_log row by row without op_log_counts. The flag, clock
  // and compacted fields keep their defaults, so the comparison also requires collect to find
  // nothing for them after each write.
  auto counted = [&] {
    OpLogStats s;
    s.total = testing::count(conn, "SELECT COUNT(*) FROM op_log");
    s.local_only = testing::count(conn, "SELECT COUNT(*) FROM op_log WHERE state = 'local_only'");
    s.pending_upload = testing::count(conn, "SELECT COUNT(*) FROM op_log WHERE state = 'pending_upload'");
    s.failed = testing::count(conn, "SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL");
    s.by_kind = *conn.query_map("SELECT op_kind, COUNT(*) FROM op_log GROUP BY op_kind ORDER BY op_kind", {},
                                [](const db::Row& r) -> Result<KindCount> { return KindCount{*r.text(0), *r.integer(1)}; });
    return stats::log_line(s);
  };
  // The writes run in order on one database, each building on the rows left by the one before, so
  // reordering them changes what they exercise. The first gives total=4 with page_blob=2, pin_op=1
  // and setting_op=1. Turning 'd' into a setting_op then takes pin_op to zero, and it must vanish
  // from the kinds. Going from 'bad' to 'worse' must leave failed at 1, since the row had already
  // failed.
  const char* writes[] = {
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
      "('a', 'page_blob', X'7B7D', 1, 'local_only', 0, 0), ('b', 'page_blob', X'7B7D', 2, 'local_only', 0, 0), "
      "('c', 'setting_op', X'7B7D', 3, 'received', 0, 0), ('d', 'pin_op', X'7B7D', 4, 'committed', 0, 0)",
      "INSERT OR IGNORE INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
      "('a', 'tombstone', X'7B7D', 9, 'received', 0, 0)",
      "UPDATE op_log SET state = 'pending_upload' WHERE op_id IN ('a', 'b')",
      "UPDATE op_log SET state = 'committed', user_seq = 1 WHERE op_id = 'a'",
      "UPDATE op_log SET merge_error = 'bad' WHERE op_id = 'c'",
      "UPDATE op_log SET merge_error = 'worse', merge_attempts = 2 WHERE op_id = 'c'",
      "UPDATE op_log SET merge_error = NULL WHERE op_id = 'c'",
      "UPDATE op_log SET op_kind = 'setting_op' WHERE op_id = 'd'",
      "UPDATE op_log SET ciphertext = X'00' WHERE op_id = 'b'",
      "DELETE FROM op_log WHERE op_id = 'b'",
      "UPDATE op_log SET merge_error = 'again' WHERE op_kind = 'setting_op'",
      "DELETE FROM op_log",
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, merge_error) VALUES "
      "('e', 'pin_op', X'7B7D', 5, 'received', 0, 0, 'bad'), ('f', 'trail_op', X'7B7D', 6, 'local_only', 0, 0, NULL)",
  };
  // Comparing after every write, not just at the end, names the statement that put the counts out
  // of step.
  for (const char* w : writes) {
    ASSERT_TRUE(conn.execute(w)) << w;
    auto s = stats::collect(conn);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(stats::log_line(*s), counted()) << "after " << w;
  }
  // The counts of a log written before they were kept: the script fills them from its rows.
  ASSERT_TRUE(conn.execute_batch("DROP TABLE op_log_counts; DROP TRIGGER op_log_counts_insert;"
                                 "DROP TRIGGER op_log_counts_delete; DROP TRIGGER op_log_counts_update;"
                                 "DROP TRIGGER op_log_compacted_unsent;"));
  // With the triggers gone nothing records this change, so the script can only learn of it from
  // the rows. The expected result is total=2, pending_upload=1 and failed=1, with pin_op=1 and
  // trail_op=1.
  ASSERT_TRUE(conn.execute("UPDATE op_log SET state = 'pending_upload' WHERE op_id = 'f'"));
  // Held in a local so that begin, end and the iterator found all refer to the same container.
  const auto scripts = db::migration_scripts();
  auto script = std::find_if(scripts.begin(), scripts.end(), [](const auto& m) { return m.name == "0035_op_log_counts"; });
  // Stops the test before the iterator is dereferenced if no script has that name.
  ASSERT_NE(script, scripts.end());
  ASSERT_TRUE(conn.execute_batch(script->sql));
  EXPECT_EQ(stats::log_line(*stats::collect(conn)), counted());
}

TEST(OpLogStats, FailuresOfCountsOnly) {
  auto conn = testing::memory_db();
  ASSERT_TRUE(conn.execute("DROP TABLE hlc_state"));
  ASSERT_TRUE(conn.execute("DROP TABLE op_log_meta"));
  auto s = stats::collect(conn);
  ASSERT_TRUE(s) << s.error().message;  // the clock and the flag only blank their fields
  EXPECT_FALSE(s->hlc_physical_ms);
  EXPECT_FALSE(s->backfill_complete);
  // op_log_counts is not dropped here; the failure comes from the total query, which also looks
  // into op_log.
  ASSERT_TRUE(conn.execute("DROP TABLE op_log"));
  auto bad = stats::collect(conn);
  ASSERT_FALSE(bad);
  // The database's own message reaches the caller unchanged through collect.
  EXPECT_EQ(bad.error().message, "no such table: op_log");
}

}  // namespace
}  // namespace velbrin::op_log
