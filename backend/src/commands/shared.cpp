/*
 * Supplies the error texts, the empty-document helpers and the queries that command bodies have in
 * common. The query functions work on a connection handed to them and take no lock, so the caller
 * must hold its guard around them. Row readers turn one row into a value or an error and are
 * passed to the query calls, which gather the results. Database errors are returned as they came,
 * so callers can still tell a missing row from a real failure before they turn the error into
 * text.
 */
#include "commands/shared.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/parse.h"

namespace velbrin::commands {

// The argument is ignored, so the text is the same whatever the refused lock reported.
std::string poison_error_to_string(const Error&) { return std::string(kPoisonedLockText); }
// Takes the error by value, so moving the message out leaves the caller's own error intact.
std::string db_error_to_string(Error e) { return std::move(e.message); }
std::string reopen_error_text(const Error& e) { return fmt::format("failed to reopen the db: {}", e.message); }
std::string json_error_to_string(const Error& e) { return e.message; }

std::string placeholder_list(std::size_t n) {
  std::string out;
  // n marks and n - 1 commas fit in 2n characters: three parameters give "?,?,?", five characters.
  // Zero gives an empty text.
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

Result<nlohmann::json> parse_json_text(std::string_view text) { return json::parse_strict(text); }

// The list of key and value pairs becomes an object; array() states the type outright because
// empty braces would not mean an array.
nlohmann::json empty_doc() { return nlohmann::json{{"type", "doc"}, {"content", nlohmann::json::array()}}; }

void set_empty_doc(nlohmann::json& v) { v = empty_doc(); }

Result<models::SessionMarker> read_session_marker(const db::Connection& conn, std::string_view marker_id) {
  return conn.query_row("SELECT * FROM session_markers WHERE id = ?", {marker_id}, models::SessionMarker::from_row);
}

Result<models::Line> read_line(const db::Connection& conn, std::string_view line_id) {
  return conn.query_row("SELECT * FROM lines WHERE id = ?", {line_id}, models::Line::from_row);
}

// EXISTS yields one row in either case, so "no rows" is not an outcome here and a missing page
// reads as false.
Result<bool> page_has_lines(const db::Connection& conn, std::string_view page_id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM lines WHERE page_id = ?)", {page_id},
                        [](const db::Row& r) { return r.boolean(0); });
}

Result<models::Page> read_page(const db::Connection& conn, std::string_view page_id) {
  return conn.query_row("SELECT * FROM pages WHERE id = ?", {page_id}, models::Page::from_row);
}

Result<std::vector<models::Line>> lines_of_page(const db::Connection& conn, std::string_view page_id) {
  return conn.query_map("SELECT * FROM lines WHERE page_id = ? ORDER BY position ASC", {page_id}, models::Line::from_row);
}

Result<std::vector<models::SessionMarker>> session_markers_of_page(const db::Connection& conn, std::string_view page_id) {
  return conn.query_map("SELECT * FROM session_markers WHERE page_id = ? ORDER BY timestamp ASC", {page_id},
                        models::SessionMarker::from_row);
}

// Runs two separate statements and opens no transaction, so the caller's lock is what keeps lines
// and markers in step.
Result<models::PageWithLines> load_lines(const db::Connection& conn, models::Page page) {
  auto lines = lines_of_page(conn, page.id);
  if (!lines) return fail(lines.error());
  auto markers = session_markers_of_page(conn, page.id);
  if (!markers) return fail(markers.error());
  // The page is moved only here, since both queries above still need its id.
  return models::PageWithLines{std::move(page), std::move(*lines), std::move(*markers)};
}

Result<std::string> read_text_column0(const db::Row& row) { return row.text(0); }

// Columns are read by position, so a query using this reader must select them in the order
// recent_shifts does. A NULL in either of the first two fails the row, while a NULL focus becomes
// absent.
Result<models::ShiftItem> read_shift_item(const db::Row& row) {
  auto date = row.text(0);
  if (!date) return fail(date.error());
  auto text = row.text(1);
  if (!text) return fail(text.error());
  auto focus = row.opt_text(2);
  if (!focus) return fail(focus.error());
  return models::ShiftItem{std::move(*date), std::move(*text), std::move(*focus)};
}

Result<PageIdContent> read_page_id_content(const db::Row& row) {
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto content = row.opt_text(1);
  if (!content) return fail(content.error());
  return PageIdContent{std::move(*id), std::move(*content)};
}

Result<std::vector<std::string>> preview_lines(const db::Connection& conn, std::string_view page_id) {
  return conn.query_map("SELECT text FROM lines WHERE page_id = ? ORDER BY position ASC LIMIT 3", {page_id}, read_text_column0);
}

// The ids should be distinct. Within one chunk IN matches a repeated id once, but a repeat in a
// later chunk would append the same lines again.
Result<std::unordered_map<std::string, std::vector<std::string>>> preview_lines_of_pages(
    const db::Connection& conn, const std::vector<std::string>& page_ids) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (std::size_t at = 0; at < page_ids.size(); at += kIdsPerStatement) {
    // The last chunk takes what is left: 600 ids run as 256, 256 and 88. An empty list runs no
    // statement.
    const std::size_t n = std::min(kIdsPerStatement, page_ids.size() - at);
    const auto first = page_ids.begin() + static_cast<std::ptrdiff_t>(at);
    const db::Params params(first, first + static_cast<std::ptrdiff_t>(n));
    // A plain LIMIT would cap the whole result, so the lines are numbered from 1 within each page
    // and the first three of each are kept. The outer ORDER BY delivers them by rank, which the
    // appending below relies on.
    auto rows = conn.query_map(
        "SELECT page_id, text FROM (SELECT page_id, text, row_number() OVER (PARTITION BY page_id ORDER BY position "
        "ASC) AS rank FROM lines WHERE page_id IN (" + placeholder_list(n) + ")) WHERE rank <= 3 ORDER BY page_id, rank",
        params, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
          auto id = r.text(0);
          if (!id) return fail(id.error());
          auto text = r.text(1);
          if (!text) return fail(text.error());
          return std::pair{std::move(*id), std::move(*text)};
        });
    if (!rows) return fail(rows.error());
    for (auto& [id, text] : *rows) out[std::move(id)].push_back(std::move(text));
  }
  return out;
}

Result<std::vector<std::string>> line_texts(const db::Connection& conn, std::string_view page_id) {
  return conn.query_map("SELECT text FROM lines WHERE page_id = ? ORDER BY position", {page_id}, read_text_column0);
}

// Several pages can share a date, and DISTINCT lists it once.
Result<std::vector<std::string>> writing_dates(const db::Connection& conn) {
  return conn.query_map("SELECT DISTINCT date FROM pages ORDER BY date ASC", {}, read_text_column0);
}

// The limit counts pages, not days, and applies after pages without a reflection are dropped.
// Pages of the same date have no further sort key, so their order among themselves is not fixed.
Result<std::vector<models::ShiftItem>> recent_shifts(const db::Connection& conn) {
  return conn.query_map(
      "SELECT date, what_shifted, what_matters_now FROM pages WHERE what_shifted IS NOT NULL AND what_shifted != '' "
      "ORDER BY date DESC LIMIT 5",
      {}, read_shift_item);
}

}  // namespace velbrin::commands
