// Time as the system stores it. Content tables keep UTC RFC 3339 text with the offset "+00:00" and
// the shortest exact fraction (none, 3, 6 or 9 digits); calendar dates are local "%Y-%m-%d"; the
// operation log keeps integer milliseconds since the Unix epoch.
//
//   std::string created = time::now_rfc3339();   // "2024-05-01T09:30:00.25+00:00" is never made:
//                                                 // fractions are 3, 6 or 9 digits ("...00.250+00:00")
//   std::string day = time::today_local();        // "2024-05-01"
//   std::int64_t ms = time::now_ms();
//
// Because the offset never changes and "+" sorts before "." and every digit, these texts order by
// time when compared byte by byte; queries that sort by them rely on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velbrin::time {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// UTC RFC 3339 with "+00:00": no fraction at a whole second, else 3 digits for a whole millisecond,
// 6 for a whole microsecond and 9 otherwise.
std::string format_rfc3339(SysNanos t);

// The current system time written by format_rfc3339.
std::string now_rfc3339();

// Today's local calendar date as "%Y-%m-%d".
std::string today_local();

// Milliseconds since the Unix epoch, rounded down; 0 for a system time before the epoch.
std::int64_t now_ms();

}  // namespace velbrin::time
