// The thread window (blank pages dropped after fetching, counts from grouped reads) and the
// writing statistics; also the focus picker and the focus-line update.
#include "commands/thread.h"

#include <gtest/gtest.h>

#include "commands/navigation.h"
#include "commands/test_support.h"

namespace velbrin::commands {
namespace {

using testing::ids_of;
using testing::TestDb;

TEST(Thread, WindowDropsBlankPagesAndCounts) {
  TestDb t;
  // Candidates newest first: blank(non-empty but textless doc), full, blank, full, full.
  const char* empty_doc = R"({"type":"doc","content":[]})";
  // Its document isn't empty as a string, so the query lets it through and it takes up a place in
  // the fetched batch.
  t.add_page("c1", "2026-01-05", 1);
  t.exec("UPDATE pages SET content_json = ? WHERE id = 'c1'", {empty_doc});
  t.add_page("c2", "2026-01-04", 1);
  t.exec("UPDATE pages SET what_matters_now = 'x' WHERE id = 'c2'");
  t.add_page("c3", "2026-01-03", 1);
  t.exec("UPDATE pages SET content_json = ?, what_matters_now = NULL WHERE id = 'c3'", {empty_doc});
  t.add_page("c4", "2026-01-02", 1);
  // An image without text is enough to keep a page: c4 is expected in the results below.
  t.exec("UPDATE pages SET content_json = '{\"content\":[{\"type\":\"localImage\"}]}' WHERE id = 'c4'");
  t.add_page("c5", "2026-01-01", 1);
  // Inserted from the last position to the first, so the preview comes out as l1, l2, l3 only if
  // the read sorts by position.
  for (int i = 5; i >= 1; --i)
    t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, 'c5', ?, ?, 'x')",
           {"l" + std::to_string(i), i, "l" + std::to_string(i)});
  // The newest date of all, so if it were let in, it would shift the offset check below by one.
  t.add_page("none", "2026-01-06", 1);  // not a candidate at all
  // One open and one closed object on the same page: only the open one may count, giving 1.
  t.exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, status, created_at, updated_at) VALUES "
         "('a', 'c2', 'b', 'c', 'open', 'x', 'x'), ('b', 'c2', 'b', 'c', 'closed', 'x', 'x')");
  t.exec("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('c4', 'c2', 'x'), ('c5', 'c2', 'x')");
  // A limit of 2 fetches up to 8 candidates, so all five are read. With c1 and c3 dropped, c2, c4
  // and c5 remain and are cut to two; fetching just two rows would have left c2 alone.
  auto two = get_thread(*t.db, 2, 0, std::nullopt);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(ids_of(*two), (std::vector<std::string>{"c2", "c4"}));
  EXPECT_EQ((*two)[0].pin_count, 1);
  EXPECT_EQ((*two)[0].backlink_count, 2);
  // Covers two cases at once: a negative limit returns every page that isn't blank, and the
  // upper-case order name falls back to date order.
  auto all = get_thread(*t.db, -1, 0, std::string("UPDATED_AT"));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"c2", "c4", "c5"}));
  EXPECT_EQ(all->back().line_count, 5);
  EXPECT_EQ(all->back().preview_lines, (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_TRUE(get_thread(*t.db, 0, 0, std::nullopt)->empty());
  // The offset skips c1, c2 and c3, blank ones included. Counted over kept pages instead, it would
  // skip all three and leave nothing.
  EXPECT_EQ(ids_of(*get_thread(*t.db, 5, 3, std::nullopt)), (std::vector<std::string>{"c4", "c5"}));
  // c5 has the oldest date, so it can come first only when sorted by last change.
  t.exec("UPDATE pages SET updated_at = '2030-01-01T00:00:00+00:00' WHERE id = 'c5'");
  EXPECT_EQ(ids_of(*get_thread(*t.db, 1, 0, std::string("updated_at"))), (std::vector<std::string>{"c5"}));
}

TEST(Ground, StatisticsOfTheWriting) {
  TestDb t;
  auto empty = get_ground_data(*t.db);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->first_write_date);
  EXPECT_EQ(empty->total_pages, 0);
  EXPECT_TRUE(empty->recent_shifts.empty());
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "p" + std::to_string(i);
    t.add_page(id, "2026-01-0" + std::to_string(i), 1);
    // The newest page gets an empty shift, which must be passed over. That leaves six, and the
    // expected five starting at shift6 show both the cap and the newest-first order.
    t.exec("UPDATE pages SET what_shifted = ? WHERE id = ?", {i == 7 ? "" : "shift" + std::to_string(i), id});
  }
  auto g = get_ground_data(*t.db);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first_write_date, "2026-01-01");
  EXPECT_EQ(g->total_pages, 7);
  EXPECT_EQ(g->writing_dates.size(), 7u);
  ASSERT_EQ(g->recent_shifts.size(), 5u);
  EXPECT_EQ(g->recent_shifts[0].text, "shift6");
}

TEST(FocusLine, PickerAndUpdate) {
  TestDb t;
  for (int i = 0; i < 150; ++i) {
    const std::string id = "p" + std::to_string(i);
    t.add_page(id, "d", i + 1);
    // Adding 100 keeps every suffix at three digits, so text order matches number order: p149 ends
    // in 249 and sorts last, whereas a bare 9 would sort after 149.
    t.exec("UPDATE pages SET what_matters_now = 'f', updated_at = ? WHERE id = ?",
           {"2026-01-01T00:00:" + std::to_string(100 + i), id});
  }
  t.add_page("blank", "d", 500);
  // 'z' sorts after every digit, making this the latest change. The picker is expected to list it
  // although its focus line is only spaces.
  t.exec("UPDATE pages SET what_matters_now = '  ', updated_at = 'z' WHERE id = 'blank'");
  auto list = get_focus_picker_list(*t.db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().id, "blank");
  EXPECT_EQ((*list)[1].id, "p149");
  // An empty focus line takes the page off the list, so p149 moves up to first.
  ASSERT_TRUE(update_what_matters_now(*t.db, *t.engine, t.slot, "blank", ""));
  EXPECT_EQ(get_focus_picker_list(*t.db)->front().id, "p149");
  ASSERT_TRUE(update_what_matters_now(*t.db, *t.engine, t.slot, "p0", "harbour"));
  // The new text must be findable through the full-text index, not just stored on the page.
  EXPECT_EQ(t.text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'harbour'"), "p0");
  // One operation for each of the two updates; the setup's direct SQL records none.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%update_what_matters_now%'"), 2);
}

}  // namespace
}  // namespace velbrin::commands
