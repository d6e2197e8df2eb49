// Line commands on a real database file: positions, the line-text index row, recorded operations,
// and reorder_lines' all-or-nothing renumbering under an injected fault.
#include "commands/lines.h"

#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "json/parse.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Each test gets its own database with a page "p" to which it adds lines by raw SQL. Commands then
// run on t, and their effect is read back through positions(), ops() and direct queries.
class Lines : public ::testing::Test {
 protected:
  TestDb t;
  void SetUp() override { t.add_page("p", "2026-01-01", 1); }
  // Goes around the commands: no operation is recorded and the index row is not rebuilt, so what a
  // test finds there later comes from the command under test.
  void line(const std::string& id, std::int64_t pos, const std::string& text = "t", const std::string& page = "p") {
    t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')", {id, page, pos, text});
  }
  // Sorting by id after position keeps lines that share a position in a fixed order. Each entry is
  // followed by a space, the last one too.
  std::string positions() {
    auto g = t.db->lock();
    auto v = g->conn().query_map("SELECT id || ':' || position FROM lines ORDER BY position, id", {},
                                 [](const db::Row& r) { return r.text(0); });
    std::string out;
    for (const auto& s : *v) out += s + " ";
    return out;
  }
  std::int64_t ops() { return t.count("SELECT COUNT(*) FROM op_log"); }
};

TEST_F(Lines, InsertShiftsLinesAtAndBehindThePosition) {
  // The cases start from a:1 b:2 c:3. Position 10 is behind every line and shifts none; 0 and -5
  // are before every line, so all three move up by one.
  const std::pair<std::int64_t, std::string> cases[] = {
      {2, "a:1 new:2 b:3 c:4 "}, {10, "a:1 b:2 c:3 new:10 "}, {0, "new:0 a:2 b:3 c:4 "}, {-5, "new:-5 a:2 b:3 c:4 "}};
  for (const auto& [pos, want] : cases) {
    t.exec("DELETE FROM lines");
    line("a", 1), line("b", 2), line("c", 3);
    auto l = insert_line_at(*t.db, *t.engine, t.slot, "p", pos, "x");
    ASSERT_TRUE(l) << l.error().message;
    // The generated id differs on each run, so it is renamed to compare against a fixed string.
    t.exec("UPDATE lines SET id = 'new' WHERE id = ?", {l->id});
    EXPECT_EQ(l->position, pos);
    EXPECT_EQ(l->state, "settled");
    EXPECT_EQ(positions(), want) << pos;
  }
  auto missing = insert_line_at(*t.db, *t.engine, t.slot, "nope", 1, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(Lines, DeleteStrikeAndUnknownIds) {
  line("a", 1), line("b", 2), line("c", 3);
  ASSERT_TRUE(delete_line(*t.db, *t.engine, t.slot, "b"));
  EXPECT_EQ(positions(), "a:1 c:2 ");
  // The operation holds position 2, where b stood before the delete.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%\"line_id\":\"b\",\"position\":2%'"), 1);
  const auto before = ops();
  ASSERT_TRUE(delete_line(*t.db, *t.engine, t.slot, "zz"));
  ASSERT_TRUE(strike_line(*t.db, *t.engine, t.slot, "zz", "struck"));
  ASSERT_TRUE(update_line_text(*t.db, *t.engine, t.slot, "zz", "x"));
  // Unknown ids succeed in all three commands but leave no operation.
  EXPECT_EQ(ops(), before);
  ASSERT_TRUE(strike_line(*t.db, *t.engine, t.slot, "a", ""));
  EXPECT_EQ(t.text("SELECT state FROM lines WHERE id = 'a'"), "");
}

TEST_F(Lines, TextChangesRewriteTheIndexFromLines) {
  t.exec("UPDATE pages SET what_matters_now = 'focus' WHERE id = 'p'");
  // A stale index row whose word stands in no line, so it must vanish when the row is rebuilt.
  t.exec("INSERT INTO pages_fts (page_id, content) VALUES ('p', 'documentword')");
  line("a", 1, "a"), line("b", 2, "old");
  ASSERT_TRUE(update_line_text(*t.db, *t.engine, t.slot, "b", "b"));
  EXPECT_EQ(t.text("SELECT content FROM pages_fts WHERE page_id = 'p'"), "a\nb");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'documentword'"), 0);
  EXPECT_EQ(t.text("SELECT what_matters_now FROM pages_fts WHERE page_id = 'p'"), "focus");
}

TEST_F(Lines, SaveLineAppendsAfterTheHighestPosition) {
  models::SaveLineInput in{"first", "open", std::nullopt};
  auto one = save_line(*t.db, *t.engine, t.slot, "p", in);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->position, 1);
  EXPECT_FALSE(one->pause_duration_ms);
  EXPECT_EQ(one->created_at, t.text("SELECT updated_at FROM pages WHERE id = 'p'"));
  // Leaves positions 2 to 4 free, so the next save shows that the highest position counts, not the
  // number of lines.
  line("x", 5);
  auto six = save_line(*t.db, *t.engine, t.slot, "p", {"second", "", 1500});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->position, 6);
  EXPECT_EQ(six->pause_duration_ms, 1500);
  EXPECT_EQ(six->state, "");
  EXPECT_EQ(t.text("SELECT content FROM pages_fts WHERE page_id = 'p'"), "first\nt\nsecond");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%pause%'"), 0);
  EXPECT_FALSE(save_line(*t.db, *t.engine, t.slot, "nope", in));
}

TEST_F(Lines, ReorderNumbersListedLinesAndIsAllOrNothing) {
  line("a", 1), line("b", 2), line("c", 3), line("d", 4), line("other", 7, "t", "p");
  t.add_page("q", "2026-01-02", 1);
  line("foreign", 9, "t", "q");
  // The numbers run c 1, a 2, b 3, a 4, foreign 5. The second a overwrites the first, and foreign
  // belongs to page q, so it stays at 9; d is not listed and keeps its 4.
  ASSERT_TRUE(reorder_lines(*t.db, *t.engine, t.slot, "p", {"c", "a", "b", "a", "foreign"}));
  EXPECT_EQ(positions(), "c:1 b:3 a:4 d:4 other:7 foreign:9 ");
  ASSERT_TRUE(reorder_lines(*t.db, *t.engine, t.slot, "p", {}));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%\"line_ids\":[]%'"), 1);
  // A failure on the third line rolls back the first two and records nothing.
  t.exec("CREATE TRIGGER inject_fault BEFORE UPDATE ON lines WHEN NEW.id = 'd' BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  const auto before = positions();
  const auto ops_before = ops();
  // Lines a and b go from 4 and 3 to 1 and 2 before the trigger aborts on d, so unchanged
  // positions prove the rollback.
  auto r = reorder_lines(*t.db, *t.engine, t.slot, "p", {"a", "b", "d", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "injected fault");
  EXPECT_EQ(positions(), before);
  EXPECT_EQ(ops(), ops_before);
}

}  // namespace
}  // namespace velbrin::commands
