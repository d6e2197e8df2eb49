#include "op_log/stats.h"

#include "json/write.h"
#include "op_log/test_db.h"

namespace velbrin::op_log {
namespace {

TEST(OpLogStats, EmptyLog) {
  auto conn = testing::memory_db();
  auto s = stats::collect(conn);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(stats::log_line(*s), "op_log_stats total=0 local_only=0 pending_upload=0 failed=0 backfill=false hlc=None/None kinds=[]");
  EXPECT_EQ(json::dump_compact(stats::to_json(*s)),
            R"({"total":0,"by_kind":[],"backfill_complete":false,"hlc_physical_ms":null,"hlc_logical":null,"local_only":0,"pending_upload":0,"failed":0})");
}

TEST(OpLogStats, CountsKindsFlagAndClock) {
  auto conn = testing::memory_db();
  auto add = [&](const char* id, const char* kind, const char* state, const char* merge_error) {
    ASSERT_TRUE(conn.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at, merge_error) "
                             "VALUES (?, ?, X'7B7D', 1, ?, 0, 0, ?)",
                             {id, kind, state, merge_error ? db::Param(merge_error) : db::Param(nullptr)}));
  };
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
  for (const auto& f : flags) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_complete', ?)", {f.value}));
    auto s = stats::collect(conn);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->backfill_complete, f.complete) << f.value;
  }
  auto s = *stats::collect(conn);
  EXPECT_EQ(stats::log_line(s),
            "op_log_stats total=5 local_only=2 pending_upload=1 failed=2 backfill=false hlc=Some(1714555800000)/Some(3) "
            "kinds=[page_blob=3 setting_op=2]");
  EXPECT_EQ(json::dump_compact(stats::to_json(s)),
            R"({"total":5,"by_kind":[{"kind":"page_blob","count":3},{"kind":"setting_op","count":2}],"backfill_complete":false,)"
            R"("hlc_physical_ms":1714555800000,"hlc_logical":3,"local_only":2,"pending_upload":1,"failed":2})");
}

TEST(OpLogStats, FailuresOfCountsOnly) {
  auto conn = testing::memory_db();
  ASSERT_TRUE(conn.execute("DROP TABLE hlc_state"));
  ASSERT_TRUE(conn.execute("DROP TABLE op_log_meta"));
  auto s = stats::collect(conn);
  ASSERT_TRUE(s) << s.error().message;  // the clock and the flag only blank their fields
  EXPECT_FALSE(s->hlc_physical_ms);
  EXPECT_FALSE(s->backfill_complete);
  ASSERT_TRUE(conn.execute("DROP TABLE op_log"));
  auto bad = stats::collect(conn);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: op_log");
}

}  // namespace
}  // namespace velbrin::op_log
