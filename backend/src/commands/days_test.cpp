// Days and pages: today's page across local midnight in far-off time zones (checked against
// date(1) under the same TZ), page numbering, the focus list and the thread list's blank test.
#include "commands/days.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Sets TZ for the process while alive and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it the old zone could stay in use.
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means that TZ was not set at all, in which case the destructor removes the variable,
  // since an empty TZ is not the same as none.
  std::optional<std::string> old_;
};

// The instant of local midnight starting the given day, in the current TZ.
std::time_t local_midnight(int year, int month, int day) {
  // The fields of std::tm have their own bases: years count from 1900 and months from 0, so
  // 2026-12-15 becomes 126, 11 and 15.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value leaves it to mktime to work out whether daylight saving time applies on that
  // day.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The two zones lie far apart on either side of UTC, so a date taken from UTC by mistake would be
// wrong in at least one of the checks. Each zone gets its own database, and the two instants are
// one minute before and one minute after local midnight.
TEST(Today, CrossesLocalMidnightAsDateDoesInFarTimeZones) {
  for (const char* tz : {"Pacific/Kiritimati", "America/Adak"}) {
    SCOPED_TRACE(tz);
    ScopedTz scoped(tz);
    TestDb t;
    const std::time_t midnight = local_midnight(2026, 12, 15);
    std::vector<std::string> dates;
    for (std::time_t at : {midnight - 60, midnight + 60}) {
      // The date program works out the expected value on its own from the same instant. Its output
      // ends in a newline, which is why one is added to the page's date in the comparison.
      const std::string expected =
          testing::run(std::string("TZ=") + tz + " date -d @" + std::to_string(at) + " +%F");
      auto page = get_or_create_today(*t.db, *t.engine, t.slot, [at] { return local_date_at(at); });
      ASSERT_TRUE(page) << page.error().message;
      EXPECT_EQ(page->page.date + "\n", expected);
      EXPECT_EQ(page->page.page_number, 1);
      dates.push_back(page->page.date);
    }
    EXPECT_EQ(dates[0], "2026-12-14");
    EXPECT_EQ(dates[1], "2026-12-15");
    // The second instant falls on a new day, so it creates a page of its own instead of finding
    // the first.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages"), 2);
  }
}

TEST(Today, FindsHighestPageWithoutWritingAndNudges) {
  TestDb t;
  const std::string today = local_today();
  t.add_page("p1", today, 1);
  t.add_page("p2", today, 2);
  // The highest page is closed, to show that being closed does not make the command pass it over
  // or create a new one.
  t.exec("UPDATE pages SET is_open = 0 WHERE id = 'p2'");
  {
    // Puts a handle into the slot so that the nudge has something to mark. The block ends the hold
    // on the slot before the command needs it.
    auto g = t.slot.lock();
    ASSERT_TRUE(g);
    g->exchange(sync::config::SyncWorkerHandle{});
  }
  auto page = get_or_create_today(*t.db, *t.engine, t.slot);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->page.id, "p2");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages"), 2);
  auto g = t.slot.lock();
  // A due time above 0 is the trace of the nudge, which must come even though nothing was written.
  EXPECT_GT(g->handle()->due_at_ms->load(), 0);
}

TEST(Today, CreatesPageOneAndRecordsOneOperation) {
  TestDb t;
  auto page = get_or_create_today(*t.db, *t.engine, t.slot);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->page.date, local_today());
  EXPECT_EQ(page->page.page_number, 1);
  EXPECT_TRUE(page->page.is_open);
  EXPECT_TRUE(page->lines.empty());
  // Both columns are filled from one reading of the clock, so they are equal to the last digit.
  EXPECT_EQ(page->page.created_at, page->page.updated_at);
  // The pattern relies on the recorded fields being in sorted order: date, is_open, page_number.
  // The date is spliced in through the bound parameter.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob' AND payload_blob LIKE "
                    "'%\"fields\":{\"date\":\"' || ? || '\",\"is_open\":true,\"page_number\":1}%get_or_create_today%'",
                    {page->page.date}),
            1);
  // The second call finds the page made by the first, so the id is the same and no further
  // operation is recorded.
  auto again = get_or_create_today(*t.db, *t.engine, t.slot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page.id, page->page.id);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 1);
}

// Numbers follow the highest one present, not the count of pages: 1, 2 and 5 lead to 6. Once 6 is
// deleted the highest is 5 again, so 6 is given out a second time.
TEST(NewPage, TakesNextNumberAndReusesTheTopAfterDelete) {
  TestDb t;
  for (int n : {1, 2, 5}) t.add_page("d" + std::to_string(n), "2026-05-05", n);
  auto six = create_new_page(*t.db, *t.engine, t.slot, "2026-05-05");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->page.page_number, 6);
  EXPECT_TRUE(six->lines.empty());
  EXPECT_TRUE(six->session_markers.empty());
  t.exec("DELETE FROM pages WHERE id = ?", {six->page.id});
  auto again = create_new_page(*t.db, *t.engine, t.slot, "2026-05-05");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page.page_number, 6);
  // A date in another form is accepted as plain text and starts its own numbering at 1.
  auto odd = create_new_page(*t.db, *t.engine, t.slot, "5 May");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->page.date, "5 May");
  EXPECT_EQ(odd->page.page_number, 1);
  // One operation for each of the three creations; the delete was done in plain SQL and does not
  // take the earlier one away.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%create_new_page%'"), 3);
}

// The pages are added in reverse of their numbers and the lines in reverse of their positions, so
// the expected order can come only from sorting.
TEST(Focuses, ListEveryPageOfTheDateWithPreviewAndCount) {
  TestDb t;
  t.add_page("a", "2026-05-05", 2);
  t.add_page("b", "2026-05-05", 1);
  t.add_page("c", "2026-05-06", 1);
  for (int i = 5; i >= 1; --i)
    t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, 'a', ?, ?, 'x')",
           {"l" + std::to_string(i), i, "line " + std::to_string(i)});
  // Gives page a real backlink, yet its summary must still say 0, because this list does not count
  // them.
  t.exec("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('b', 'a', 'x')");
  auto list = get_focuses_for_date(*t.db, "2026-05-05");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].line_count, 5);
  EXPECT_EQ((*list)[1].preview_lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  EXPECT_EQ((*list)[1].backlink_count, 0);
  // A date without pages is an empty list and not an error.
  auto none = get_focuses_for_date(*t.db, "1999-01-01");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Focuses, WithoutContentLeaveOnlyTheDocumentsOut) {
  TestDb t;
  t.add_page("a", "2026-05-05", 1);
  t.add_page("b", "2026-05-05", 2);
  t.exec("UPDATE pages SET content_json = ?, what_matters_now = 'w' WHERE id = 'a'", {std::string(R"({"type":"doc"})")});
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'a', 1, 'line', 'x')");
  auto full = get_focuses_for_date(*t.db, "2026-05-05");
  auto bare = get_focuses_for_date(*t.db, "2026-05-05", false);
  ASSERT_TRUE(full && bare);
  ASSERT_EQ(full->size(), 2u);
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*full)[0].content_json, std::optional<std::string>(R"({"type":"doc"})"));
  for (std::size_t i = 0; i < full->size(); ++i) {
    // Takes the full summary, clears its document and compares the whole value, so a difference in
    // any compared field would fail the test and not just one in the document.
    auto expected = (*full)[i];
    expected.content_json.reset();
    EXPECT_EQ((*bare)[i], expected);
  }
}

// Each page has one thing that could keep it, so the expected ids show which of them count. The
// one with only a what_shifted text and the one with a blank focus line are dropped.
TEST(ThreadSummaries, DropBlankPagesAndStopAtWanted) {
  auto page = [](std::string id) {
    models::Page p;
    p.id = std::move(id);
    return p;
  };
  std::vector<models::Page> pages;
  pages.push_back(page("shift_only"));
  pages.back().what_shifted = "moved";
  pages.push_back(page("trail"));
  pages.back().lineage_id = "L";
  pages.push_back(page("blank_note"));
  // U+3000 is the ideographic space; it must count as white space just like the plain ones around
  // it.
  pages.back().what_matters_now = " \u3000 ";
  pages.push_back(page("letter"));
  pages.back().what_matters_now = "a";
  pages.push_back(page("image"));
  pages.back().content_json = R"({"type":"doc","content":[{"type":"localImage"}]})";
  pages.push_back(page("lines"));
  ThreadLookups lk;
  // This page has nothing of its own and is kept solely by the line count in the lookup.
  lk.line_count["lines"] = 1;
  lk.pin_count["trail"] = 4;
  // A negative limit lets every page that is not blank through.
  auto out = build_thread_summaries(pages, -1, lk);
  std::vector<std::string> ids;
  for (const auto& s : out) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"trail", "letter", "image", "lines"}));
  EXPECT_EQ(out[0].pin_count, 4);
  // With a limit of 2 the result is still full although the first page is dropped, because only
  // kept pages are counted.
  EXPECT_EQ(build_thread_summaries(pages, 2, lk).size(), 2u);
  EXPECT_TRUE(build_thread_summaries(pages, 0, lk).empty());
}

}  // namespace
}  // namespace velbrin::commands

namespace velbrin::commands {
namespace {

TEST(GetPage, ByIdOrByDateAndNumber) {
  testing::TestDb t;
  t.add_page("a", "2026-01-01", 1);
  t.add_page("c", "2026-01-01", 3);
  // The number 1 belongs to the other page, so answering "c" proves that the id wins over the date
  // and number.
  auto by_id = get_page(*t.db, std::string("c"), std::string("2026-01-01"), 1);
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)->page.id, "c");
  EXPECT_FALSE(*get_page(*t.db, std::string("zz"), std::nullopt, std::nullopt));
  EXPECT_EQ(get_page(*t.db, std::nullopt, std::nullopt, 1).error().message,
            "get_page: date required when page_id is null");
  EXPECT_EQ(get_page(*t.db, std::nullopt, std::string("2026-01-01"), std::nullopt).error().message,
            "get_page: page_number required when page_id is null");
  EXPECT_EQ((*get_page(*t.db, std::nullopt, std::string("2026-01-01"), 1))->page.id, "a");
  // Dates are compared as text, so the same day written without leading zeros does not match.
  EXPECT_FALSE(*get_page(*t.db, std::nullopt, std::string("2026-1-1"), 1));
  // Counts rows: the pages numbered 1 and 3 give 2, not the highest number.
  EXPECT_EQ(*get_page_count_for_date(*t.db, "2026-01-01"), 2);
  EXPECT_EQ(*get_page_count_for_date(*t.db, "2026-01-02"), 0);
}

}  // namespace
}  // namespace velbrin::commands
