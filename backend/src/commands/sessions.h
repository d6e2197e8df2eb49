// Time spent with a page: session markers after a pause of two hours or more, and the focus-timer
// sessions. Both stay on this device: nothing is recorded and the sync worker is not nudged.
//
//   auto marker = commands::check_and_add_session_marker(db, page_id);   // nullopt: no pause
//   auto s = commands::save_quellane_session(db, page_id, 25, 1500, true, started, ended);
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/line.h"
#include "models/quellane_session.h"

namespace velbrin::commands {

// A pause of at least this many whole seconds since the page's last line or marker adds a marker.
inline constexpr std::int64_t kSessionPauseSeconds = 7200;

// "%A %-I:%M%P" of the local time at `t` with English names, whatever the process locale:
// "Tuesday 9:05pm".
std::string session_marker_label(std::time_t t);
// RFC 3339 text ("T", "t" or a blank between date and time; optional fraction; "Z"/"z" or
// an offset) as an instant; absent when it does not parse.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

// Command check_and_add_session_marker (db; pageId). `now` is injectable for the checks.
[[nodiscard]] Result<std::optional<models::SessionMarker>> check_and_add_session_marker(
    db::DbHandle& db, std::string_view page_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Command save_quellane_session (db; pageId, intendedMin, actualSec, completed, startedAt, endedAt).
[[nodiscard]] Result<models::QuellaneSession> save_quellane_session(db::DbHandle& db, std::string_view page_id,
                                                                    std::int64_t intended_min, std::int64_t actual_sec,
                                                                    bool completed, std::string_view started_at,
                                                                    std::string_view ended_at);
// Command get_quellane_sessions_for_date (db; date): sessions of that day's pages by start.
[[nodiscard]] Result<std::vector<models::QuellaneSession>> get_quellane_sessions_for_date(db::DbHandle& db,
                                                                                          std::string_view date);

}  // namespace velbrin::commands
