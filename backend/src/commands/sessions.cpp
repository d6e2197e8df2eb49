/*
 * Decides whether a pause on a page earns a session marker, and stores and lists focus-timer
 * sessions. Each command takes the database lock first and holds it until it returns, so its reads
 * and writes run as one unit among users of the handle. The marker path fetches the page's newest
 * line stamp and newest marker stamp as text, parses the later one into an instant and compares
 * that with the given time. Only a long enough gap leads to an insert, after which the stored row
 * is read back. Lock and database failures leave as plain texts, while "no marker needed" is a
 * success without a value.
 */
#include "commands/sessions.h"

#include <fmt/format.h>

#include "commands/shared.h"
#include "ids/uuid.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

// Indexed by tm_wday, which counts from Sunday as 0, so the order must stay as it is: 2 gives
// "Tuesday".
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Reads exactly n ASCII digits starting at `at`; signs and blanks are refused. The length is
// checked before any character is touched, and `out` is written only on success. For "2026-01-01",
// at 5 with n 2 gives 1.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The statement must take one parameter, the page id, and return text in its first column. A page
// without rows gives an absent value, and other database errors stay errors.
Result<std::optional<std::string>> newest(const db::Connection& conn, std::string_view sql, std::string_view page_id) {
  return absent_if_no_rows(conn.query_row(sql, {page_id}, [](const db::Row& r) { return r.text(0); }));
}

}  // namespace

std::string session_marker_label(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  // Hours 0 and 12 both show as 12: 00:05 becomes "12:05am", 12:05 becomes "12:05pm" and 21:05
  // becomes "9:05pm".
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{} {}:{:02}{}", kWeekdays[local.tm_wday], hour12, local.tm_min, local.tm_hour < 12 ? "am" : "pm");
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The order of the tests matters: the size check precedes the direct indexing, whose highest
  // position is 16, so a short text fails before it is read out of range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first fraction digit counts hundreds of millions of nanoseconds, so ".5" adds 500000000.
    // After nine digits the scale reaches 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The sign is followed by hh:mm with the colon required, so "+0100" is refused. The bound on i
    // + 3 comes before that character is read.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The signed offset is subtracted from the local time below: 19:00 at -05:00 gives -300
    // minutes, and taking that away yields 00:00 UTC on the next day.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole stamp invalid.
  if (i != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
  // seconds and, by plain addition, lands on the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac_ns} - minutes{offset_min};
  return time_point_cast<nanoseconds>(t);
}

Result<std::optional<models::SessionMarker>> check_and_add_session_marker(db::DbHandle& db, std::string_view page_id,
                                                                          std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Held across both reads and the insert, so a second caller on this handle sees the new marker
  // and measures from it.
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string stamp = time::format_rfc3339(time_point_cast<nanoseconds>(now));
  auto line = newest(conn, "SELECT created_at FROM lines WHERE page_id = ? ORDER BY created_at DESC LIMIT 1", page_id);
  if (!line) return fail(db_error_to_string(line.error()));
  auto marker = newest(conn, "SELECT timestamp FROM session_markers WHERE page_id = ? ORDER BY timestamp DESC LIMIT 1",
                       page_id);
  if (!marker) return fail(db_error_to_string(marker.error()));
  std::optional<std::string> reference = *line;
  // This compares text, not instants, so it picks the later stamp only while lines and markers are
  // stamped in one common format and offset.
  if (*marker && (!reference || **marker > *reference)) reference = *marker;
  if (!reference) return std::optional<models::SessionMarker>{};
  auto at = parse_rfc3339(*reference);
  // A reference that cannot be parsed counts as "no pause known" and does not fail the command.
  if (!at) return std::optional<models::SessionMarker>{};
  // The cast drops the fraction, so 7199.999 s counts as 7199 and adds no marker. A reference
  // later than `now` gives a negative or zero count and adds none either.
  const auto elapsed = duration_cast<seconds>(time_point_cast<nanoseconds>(now) - *at).count();
  if (elapsed < kSessionPauseSeconds) return std::optional<models::SessionMarker>{};
  const std::string label = session_marker_label(system_clock::to_time_t(now));
  const std::string id = ids::new_uuid_v4();
  auto ins = conn.execute("INSERT INTO session_markers (id, page_id, timestamp, label) VALUES (?, ?, ?, ?)",
                          {id, page_id, stamp, label});
  if (!ins) return fail(db_error_to_string(ins.error()));
  auto read = read_session_marker(conn, id);
  if (!read) return fail(db_error_to_string(read.error()));
  return std::optional<models::SessionMarker>(std::move(*read));
}

// The values are stored as given, without parsing the times or checking the numbers. The answer is
// built from the arguments and the new id, not read back, so its fields must follow the order of
// the struct.
Result<models::QuellaneSession> save_quellane_session(db::DbHandle& db, std::string_view page_id,
                                                      std::int64_t intended_min, std::int64_t actual_sec, bool completed,
                                                      std::string_view started_at, std::string_view ended_at) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const std::string id = ids::new_uuid_v4();
  auto ins = guard->conn().execute(
      "INSERT INTO quellane_sessions (id, page_id, intended_min, actual_sec, completed, started_at, ended_at) VALUES "
      "(?, ?, ?, ?, ?, ?, ?)",
      {id, page_id, intended_min, actual_sec, completed, started_at, ended_at});
  if (!ins) return fail(db_error_to_string(ins.error()));
  return models::QuellaneSession{id,        std::string(page_id),    intended_min,          actual_sec,
                                 completed, std::string(started_at), std::string(ended_at)};
}

// The day is the date of the page, not of the session's start, hence the join. A day without
// sessions gives an empty list, not an error.
Result<std::vector<models::QuellaneSession>> get_quellane_sessions_for_date(db::DbHandle& db, std::string_view date) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto r = guard->conn().query_map(
      "SELECT s.* FROM quellane_sessions s JOIN pages p ON s.page_id = p.id WHERE p.date = ? ORDER BY s.started_at ASC",
      {date}, models::QuellaneSession::from_row);
  if (!r) return fail(db_error_to_string(r.error()));
  return r;
}

}  // namespace velbrin::commands
