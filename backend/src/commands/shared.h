// The routines every command body shares: its error texts, the JSON document helpers and the
// readers of lines, session markers and pages.
//
// The shape of a body:
//   auto guard = db.lock();                                   // poisoned: kPoisonedLock, nothing else
//   if (!guard) return fail(commands::poison_error_to_string(guard.error()));
//   const std::string now = time::now_rfc3339();              // one stamp for the whole body
//   auto line = commands::read_line(guard->conn(), id);       // statements commit one by one
//   if (!line) return fail(commands::db_error_to_string(line.error()));
//   op_log::emit_page_blob(*engine, guard->conn(), ...);      // recording never fails the body
//   sync::config::nudge_sync_worker(slot, guard->conn());     // still holding the lock
//   return *line;                                             // JSON written after the lock is gone
//
// A body's failure is one text (CommandError) that the front end receives unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"
#include "models/answers.h"
#include "models/line.h"
#include "models/page.h"

namespace velbrin::commands {

using CommandError = Error;

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
// The empty document as the system writes it.
inline constexpr std::string_view kEmptyDocText = R"({"content":[],"type":"doc"})";

// The refused attempt on a poisoned lock: always kPoisonedLockText.
std::string poison_error_to_string(const Error& refused = Error());
// A database error's message text.
std::string db_error_to_string(Error e);
// "failed to reopen the db: {}"
std::string reopen_error_text(const Error& e);
// A JSON reader error's message text.
std::string json_error_to_string(const Error& e);

// Strict JSON: one value, only white space after it; a repeated key fails.
[[nodiscard]] Result<nlohmann::json> parse_json_text(std::string_view text);
// {"type": "doc", "content": []}
nlohmann::json empty_doc();
// Replaces whatever v holds by the empty document.
void set_empty_doc(nlohmann::json& v);

// Ids bound per statement when a list of ids is bound as parameters: well below the engine's
// limit on parameters of one statement.
inline constexpr std::size_t kIdsPerStatement = 256;
// "?,?,...,?" for n parameters: the only text ever spliced into such a statement.
std::string placeholder_list(std::size_t n);

// Exactly the "Query returned no rows" error becomes absent; every other error stays an error.
template <typename T>
Result<std::optional<T>> absent_if_no_rows(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().message == db::kNoRows) return std::optional<T>{};
  return fail(r.error());
}

// "SELECT * FROM session_markers WHERE id = ?"; no row fails with "Query returned no rows".
[[nodiscard]] Result<models::SessionMarker> read_session_marker(const db::Connection& conn, std::string_view marker_id);
// "SELECT * FROM lines WHERE id = ?"; no row fails with "Query returned no rows".
[[nodiscard]] Result<models::Line> read_line(const db::Connection& conn, std::string_view line_id);
// "SELECT EXISTS(SELECT 1 FROM lines WHERE page_id = ?)"; false for a page without lines or no page.
[[nodiscard]] Result<bool> page_has_lines(const db::Connection& conn, std::string_view page_id);
// "SELECT * FROM pages WHERE id = ?"; no row fails with "Query returned no rows".
[[nodiscard]] Result<models::Page> read_page(const db::Connection& conn, std::string_view page_id);

// The page with its lines (by position) and session markers (by timestamp); the first
// unreadable row fails the whole load.
[[nodiscard]] Result<models::PageWithLines> load_lines(const db::Connection& conn, models::Page page);

// Row readers of the shared list queries.
Result<std::string> read_text_column0(const db::Row& row);
// date (0), what_shifted (1), what_matters_now (2, optional)
Result<models::ShiftItem> read_shift_item(const db::Row& row);
struct PageIdContent {
  std::string page_id;
  std::optional<std::string> content_json;
  bool operator==(const PageIdContent&) const = default;
};
// page id (0), content_json (1, optional): the continuous-trail pages and blank-page candidates.
Result<PageIdContent> read_page_id_content(const db::Row& row);

// The shared list queries themselves.
// "SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3"
[[nodiscard]] Result<std::vector<std::string>> preview_lines(const db::Connection& conn, std::string_view page_id);
// The same preview for many pages at once, keyed by page id (a page without lines has no entry);
// the ids are bound in chunks, so any number of pages costs a few statements.
[[nodiscard]] Result<std::unordered_map<std::string, std::vector<std::string>>> preview_lines_of_pages(
    const db::Connection& conn, const std::vector<std::string>& page_ids);
// "SELECT text FROM lines WHERE page_id = ? ORDER BY position"
[[nodiscard]] Result<std::vector<std::string>> line_texts(const db::Connection& conn, std::string_view page_id);
// "SELECT DISTINCT date FROM pages ORDER BY date ASC"
[[nodiscard]] Result<std::vector<std::string>> writing_dates(const db::Connection& conn);
// The five most recent non-empty reflections, newest date first.
[[nodiscard]] Result<std::vector<models::ShiftItem>> recent_shifts(const db::Connection& conn);
// "SELECT * FROM lines WHERE page_id = ? ORDER BY position ASC"
[[nodiscard]] Result<std::vector<models::Line>> lines_of_page(const db::Connection& conn, std::string_view page_id);
// "SELECT * FROM session_markers WHERE page_id = ? ORDER BY timestamp ASC"
[[nodiscard]] Result<std::vector<models::SessionMarker>> session_markers_of_page(const db::Connection& conn,
                                                                                std::string_view page_id);

}  // namespace velbrin::commands
