/*
 * Reads the system clock and turns it into the stored forms: now_rfc3339 leaves all formatting to
 * format_rfc3339, while today_local takes the time zone from the C library.
 */
#include "time/time.h"

#include <ctime>

#include <fmt/format.h>

namespace velbrin::time {

std::string format_rfc3339(SysNanos t) {
  using namespace std::chrono;
  // Floor, not truncation, keeps times before the epoch right: half a second before it falls on
  // 1969-12-31 at 23:59:59.500.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;  // always in [0, 24h)
  const auto secs = floor<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms{secs};
  const auto frac = (since_midnight - secs).count();  // nanoseconds in [0, 1e9)

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The coarsest unit is tried first, since whole milliseconds are whole microseconds too:
  // 250'000'000 gives ".250", 500'000 gives ".000500".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, so concurrent calls share no static buffer.
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
  // Half a millisecond before the epoch floors to -1, hence 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace velbrin::time
