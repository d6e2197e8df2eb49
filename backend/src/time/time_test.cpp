#include "time/time.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace velbrin::time {
namespace {

using std::chrono::nanoseconds;

SysNanos at(std::int64_t secs, std::int64_t nanos) { return SysNanos(nanoseconds(secs * 1'000'000'000LL + nanos)); }

TEST(FormatRfc3339, ShortestExactFraction) {
  struct Case {
    std::int64_t secs, nanos;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1714555800, 0, "2024-05-01T09:30:00+00:00"},
      {1714555800, 250'000'000, "2024-05-01T09:30:00.250+00:00"},
      {1714555800, 1'000'000, "2024-05-01T09:30:00.001+00:00"},
      {1714555800, 500'000, "2024-05-01T09:30:00.000500+00:00"},
      {1714555800, 123'456'000, "2024-05-01T09:30:00.123456+00:00"},
      {1714555800, 123'456'700, "2024-05-01T09:30:00.123456700+00:00"},
      {1714555800, 1, "2024-05-01T09:30:00.000000001+00:00"},
      {1714555800, 999'999'999, "2024-05-01T09:30:00.999999999+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},        // leap day
      {4102444799, 0, "2099-12-31T23:59:59+00:00"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00"},  // before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.secs, c.nanos)), c.want) << c.secs << "." << c.nanos;
}

TEST(FormatRfc3339, ByteOrderFollowsTimeOrder) {
  // Whole second, then fractions: "+" sorts before "." so the whole second comes first.
  const auto a = format_rfc3339(at(100, 0));
  const auto b = format_rfc3339(at(100, 1'000'000));
  const auto c = format_rfc3339(at(100, 1'000'001));
  const auto d = format_rfc3339(at(101, 0));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(Now, ShapesOfCurrentValues) {
  EXPECT_TRUE(std::regex_match(now_rfc3339(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_TRUE(std::regex_match(today_local(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_GT(now_ms(), 1'600'000'000'000LL);
}

TEST(TodayLocal, FollowsTimeZone) {
  // A zone far ahead of UTC and one far behind never agree on the date for more than a few
  // hours a day, but both must be a well-formed date; the zone itself must be honoured.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Etc/GMT-14", 1);
  tzset();
  const auto ahead = today_local();
  setenv("TZ", "Etc/GMT+12", 1);
  tzset();
  const auto behind = today_local();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_NE(ahead, behind);  // 26 hours apart: always different calendar days
}

}  // namespace
}  // namespace velbrin::time
