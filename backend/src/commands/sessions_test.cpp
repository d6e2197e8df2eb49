// Session markers (label against date(1), the two-hour boundary) and focus-session records.
#include "commands/sessions.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

using namespace std::chrono;
using testing::TestDb;

// Uses the system's date command as the reference for the label, so it needs a date that
// understands -d @seconds and %P. The zones reach both sides of UTC and include a half-hour
// offset, so weekday, hour and minute can all differ from UTC.
TEST(SessionMarker, LabelMatchesDateInSeveralZones) {
  const char* old = std::getenv("TZ");
  // Copied before the loop because setenv may invalidate the pointer that getenv returned;
  // afterwards `old` serves only as a "was set" flag.
  const std::string saved = old ? old : "";
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/Adak", "Asia/Kolkata"}) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset.
    tzset();
    // Midnight, noon, morning and evening hours, across a week.
    for (std::time_t t : {1765756800L, 1765800000L, 1765843261L, 1765886400L + 3599, 1766000000L, 1766275200L}) {
      const std::string want =
          testing::run(std::string("TZ=") + tz + " LC_ALL=C date -d @" + std::to_string(t) + " +'%A %-I:%M%P'");
      // The command's output ends with a newline, which the label lacks.
      EXPECT_EQ(session_marker_label(t) + "\n", want) << tz << " " << t;
    }
  }
  // An unset variable is restored as unset, not as empty, so that later tests in this process see
  // the zone they started with.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(SessionMarker, ParsesRfc3339Forms) {
  const auto base = parse_rfc3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(base);
  // 01:00:00.5 at +01:00 is half a second past midnight UTC.
  EXPECT_EQ(parse_rfc3339("2026-01-01t01:00:00.5+01:00"), *base + 500ms);
  EXPECT_EQ(parse_rfc3339("2025-12-31 19:00:00-05:00"), *base);
  // The refused forms cover missing parts, a missing zone, month 13, a dot without digits, an
  // offset without its colon and a leading extra character.
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00+0100", "x2026-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(SessionMarker, TwoHourBoundaryAndReferenceChoice) {
  TestDb t;
  t.add_page("p", "d", 1);
  const auto line_at = system_clock::now() - hours(5);
  const std::string line_stamp = time::format_rfc3339(time_point_cast<nanoseconds>(line_at));
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'p', 1, 't', ?)", {line_stamp});
  // One millisecond short of two hours: the elapsed time truncates to 7199 s, below the limit of
  // 7200.
  EXPECT_FALSE(*check_and_add_session_marker(*t.db, "p", line_at + 7199s + 999ms));
  auto added = check_and_add_session_marker(*t.db, "p", line_at + 7200s);
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(*added);
  EXPECT_EQ((*added)->label, session_marker_label(system_clock::to_time_t(line_at + 7200s)));
  EXPECT_EQ((*added)->timestamp, time::format_rfc3339(time_point_cast<nanoseconds>(line_at + 7200s)));
  // The new marker is now the reference.
  EXPECT_FALSE(*check_and_add_session_marker(*t.db, "p", line_at + 7201s));
  // A later line wins over an older marker.
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l2', 'p', 2, 't', ?)",
         {time::format_rfc3339(time_point_cast<nanoseconds>(line_at + 3h))});
  // The line stands at +3h and the marker at +2h. At +4h the line is one hour old, but the marker
  // is exactly two, so measuring from the marker would wrongly have added another.
  EXPECT_FALSE(*check_and_add_session_marker(*t.db, "p", line_at + 4h));
  t.add_page("empty", "d", 2);
  // A page with neither lines nor markers has nothing to measure from.
  EXPECT_FALSE(*check_and_add_session_marker(*t.db, "empty", system_clock::now()));
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('bad', 'empty', 1, 't', 'yesterday')");
  // The only stamp, "yesterday", does not parse: the call succeeds without a marker.
  EXPECT_FALSE(*check_and_add_session_marker(*t.db, "empty", system_clock::now()));
  // Adding a marker must leave the operation log untouched.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
}

TEST(FocusSessions, StoredAsGivenAndListedByDay) {
  TestDb t;
  t.add_page("p", "2026-01-01", 1);
  t.add_page("q", "2026-01-02", 1);
  // 99999 seconds against 25 intended minutes, and an end of "x", show that nothing is validated.
  auto a = save_quellane_session(*t.db, "p", 25, 99999, false, "2026-01-01T10:00:00Z", "x");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->completed);
  // Saved second but started an hour earlier, so the listing below must sort by start and not by
  // insertion.
  auto b = save_quellane_session(*t.db, "p", 25, 0, true, "2026-01-01T09:00:00Z", "y");
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  ASSERT_TRUE(save_quellane_session(*t.db, "q", 5, 1, true, "2026-01-02T09:00:00Z", "z"));
  auto day = get_quellane_sessions_for_date(*t.db, "2026-01-01");
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 2u);
  EXPECT_EQ((*day)[0].id, b->id);
  // Compares the stored row with the answer of the save, which was built from the arguments, so
  // the two must agree in every compared field.
  EXPECT_EQ((*day)[1], *a);
  EXPECT_TRUE(get_quellane_sessions_for_date(*t.db, "1999-01-01")->empty());
  // The unknown page is caught by the database's foreign key, and its message arrives unchanged.
  EXPECT_EQ(save_quellane_session(*t.db, "nope", 1, 1, true, "s", "e").error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
}

}  // namespace
}  // namespace velbrin::commands
