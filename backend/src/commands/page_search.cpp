#include "commands/page_search.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/days.h"
#include "commands/shared.h"
#include "db/statement_cache.h"
#include "models/read_field.h"
#include "search/fts_query.h"
#include "search/unicode.h"
#include "text/white_space.h"

namespace velbrin::commands {
namespace {

constexpr std::string_view kMentionColumns =
    "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, l.mode AS lineage_mode ";

}  // namespace

Result<models::PageMentionItem> read_page_mention_row(const db::Row& row) {
  models::PageMentionItem m;
  auto id = row.text("id");
  if (!id) return fail(id.error());
  auto date = row.text("date");
  if (!date) return fail(date.error());
  auto num = row.integer("page_number");
  if (!num) return fail(num.error());
  auto wmn = row.opt_text("what_matters_now");
  if (!wmn) return fail(wmn.error());
  auto lid = row.opt_text("lineage_id");
  if (!lid) return fail(lid.error());
  auto mode = row.opt_text("lineage_mode");
  if (!mode) return fail(mode.error());
  m.page_id = std::move(*id);
  m.date = std::move(*date);
  m.page_number = *num;
  m.what_matters_now = std::move(*wmn);
  m.lineage_id = std::move(*lid);
  m.lineage_mode = std::move(*mode);
  return m;
}

namespace {

// The page columns a search result carries, in the order read_search_hit reads them, and the
// page's line count; the id subquery and the order are those of search::query_matching_page_ids.
constexpr std::string_view kSearchHits =
    "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.what_shifted, p.what_shifted_complete, p.is_open, "
    "p.parent_id, p.lineage_id, p.created_at, p.content_json, p.updated_at, "
    "(SELECT COUNT(*) FROM lines WHERE page_id = p.id) FROM pages p WHERE p.id IN "
    "(SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?) ORDER BY p.date DESC, p.page_number DESC";

// One row of kSearchHits, read by position with the same strict readers the page record uses.
Result<models::PageSummary> read_search_hit(const db::Row& row) {
  models::PageSummary s;
  VELBRIN_READ_FIELD(s.id, row.text(0));
  VELBRIN_READ_FIELD(s.date, row.text(1));
  VELBRIN_READ_FIELD(s.page_number, row.integer(2));
  VELBRIN_READ_FIELD(s.what_matters_now, row.opt_text(3));
  VELBRIN_READ_FIELD(s.what_shifted, row.opt_text(4));
  VELBRIN_READ_FIELD(s.what_shifted_complete, row.boolean(5));
  VELBRIN_READ_FIELD(s.is_open, row.boolean(6));
  VELBRIN_READ_FIELD(s.parent_id, row.opt_text(7));
  VELBRIN_READ_FIELD(s.lineage_id, row.opt_text(8));
  VELBRIN_READ_FIELD(s.created_at, row.text(9));
  VELBRIN_READ_FIELD(s.content_json, row.opt_text(10));
  VELBRIN_READ_FIELD(s.updated_at, row.text(11));
  VELBRIN_READ_FIELD(s.line_count, row.integer(12));
  return s;
}

}  // namespace

Result<std::vector<models::PageSummary>> search_pages(db::DbHandle& db, std::string_view query) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto expr = search::build_fts_query(query);
  if (!expr) return std::vector<models::PageSummary>{};
  // One read for every matching page instead of three per page: (date, page_number) is unique,
  // so the order is that of the id list, and an index row whose page is gone finds no page row.
  // pin_count and backlink_count stay 0: a search result does not count them.
  auto hits = conn.query_map(kSearchHits, {*expr}, read_search_hit);
  if (!hits) return fail(db_error_to_string(hits.error()));
  std::vector<std::string> with_lines;
  for (const auto& h : *hits)
    if (h.line_count > 0) with_lines.push_back(h.id);
  auto previews = preview_lines_of_pages(conn, with_lines);
  if (!previews) return fail(db_error_to_string(previews.error()));
  for (auto& h : *hits) {
    if (auto it = previews->find(h.id); it != previews->end()) h.preview_lines = std::move(it->second);
  }
  return hits;
}

nlohmann::ordered_json SearchHit::to_json() const {
  auto j = summary.to_json();
  j["snippet"] = snippet;
  return j;
}

namespace {

// The window in display order, read in one statement prepared once per connection: the ids of
// search::query_matching_page_ids' statement with a limit and an offset, so only the window's
// pages are read; their summaries without documents (column 10 is the absent content_json), then
// the indexed columns of each page's first full-text row, read from the index's own stored copy
// (no match list is walked a second time for the extracts), then the first three line texts as a
// JSON array, for a page that has lines.
constexpr std::string_view kWindow =
    "WITH w AS (SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?1) "
    "ORDER BY date DESC, page_number DESC LIMIT ?2 OFFSET ?3), "
    "h AS (SELECT p.*, (SELECT COUNT(*) FROM lines WHERE page_id = p.id) AS line_count FROM pages p "
    "WHERE p.id IN (SELECT id FROM w)) "
    "SELECT h.id, h.date, h.page_number, h.what_matters_now, h.what_shifted, h.what_shifted_complete, h.is_open, "
    "h.parent_id, h.lineage_id, h.created_at, NULL, h.updated_at, h.line_count, f.c1, f.c2, f.c3, f.c4, "
    "CASE WHEN h.line_count > 0 THEN (SELECT json_group_array(text ORDER BY position) FROM (SELECT text, position "
    "FROM lines WHERE page_id = h.id ORDER BY position ASC LIMIT 3)) END "
    "FROM h LEFT JOIN pages_fts_content f ON f.id = (SELECT MIN(id) FROM pages_fts_content WHERE c0 = h.id) "
    "ORDER BY h.date DESC, h.page_number DESC";

bool word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// About kSnippetWords words of the first column that holds a query term at the start of a word
// (ASCII letters compared without case), from a few words before it; the start of the first
// non-empty column when none does. Cut ends are marked with an ellipsis.
std::string extract(const std::vector<std::optional<std::string>>& columns, const std::vector<std::string>& terms) {
  const std::string* text = nullptr;
  std::size_t at = 0;
  for (const auto& col : columns) {
    if (!col || col->empty()) continue;
    const std::string lower = ascii_lower(*col);
    for (const auto& term : terms) {
      const std::string t = ascii_lower(term);
      for (auto pos = lower.find(t); pos != std::string::npos; pos = lower.find(t, pos + 1)) {
        if (pos == 0 || !word_byte(static_cast<unsigned char>(lower[pos - 1]))) {
          text = &*col;
          at = pos;
          break;
        }
      }
      if (text) break;
    }
    if (text) break;
  }
  if (!text) {
    for (const auto& col : columns)
      if (col && !col->empty()) {
        text = &*col;
        break;
      }
    if (!text) return {};
  }
  const std::string& t = *text;
  auto is_space = [&](std::size_t i) { return std::isspace(static_cast<unsigned char>(t[i])) != 0; };
  // Back a few words from the match, then forward to the word count.
  std::size_t from = at;
  for (int words = 0; from > 0 && words < 4;) {
    --from;
    if (is_space(from) && from + 1 < t.size() && !is_space(from + 1)) ++words;
  }
  while (from > 0 && !is_space(from - 1)) --from;
  while (from < t.size() && is_space(from)) ++from;
  std::size_t to = from;
  for (int words = 0; to < t.size() && words < kSnippetWords; ++words) {
    while (to < t.size() && !is_space(to)) ++to;
    while (to < t.size() && is_space(to)) ++to;
  }
  while (to > from && is_space(to - 1)) --to;
  std::string out = from > 0 ? "\u2026" : "";
  out += t.substr(from, to - from);
  if (to < t.size()) out += "\u2026";
  for (auto& c : out)
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  return out;
}

}  // namespace

Result<std::vector<SearchHit>> search_pages_window(db::DbHandle& db, std::string_view query, std::int64_t offset,
                                                   std::int64_t limit) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto expr = search::build_fts_query(query);
  if (!expr) return std::vector<SearchHit>{};
  if (limit < 1) limit = kSearchPageSize;
  if (offset < 0) offset = 0;
  const auto terms = search::query_terms(query);
  std::vector<SearchHit> out;
  std::vector<std::size_t> unread_previews;  // hits whose line texts did not read as a JSON array
  auto walked = db::cached_for_each_row(conn, kWindow, {*expr, limit, offset}, [&](const db::Row& r) -> Result<void> {
    auto summary = read_search_hit(r);
    if (!summary) return fail(summary.error());
    std::vector<std::optional<std::string>> columns;
    for (int k = 13; k < 17; ++k) {
      auto v = r.opt_text(k);
      if (!v) return fail(v.error());
      columns.push_back(std::move(*v));
    }
    // A page without a full-text row reads four NULLs, whose extract is empty.
    SearchHit hit{std::move(*summary), extract(columns, terms)};
    auto lines = r.opt_text(17);
    if (!lines) return fail(lines.error());
    if (*lines) {
      auto parsed = nlohmann::json::parse(**lines, nullptr, false);
      if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
        for (auto& v : parsed) hit.summary.preview_lines.push_back(v.template get<std::string>());
      } else {
        unread_previews.push_back(out.size());
      }
    }
    out.push_back(std::move(hit));
    return ok();
  });
  if (!walked) return fail(db_error_to_string(walked.error()));
  if (!unread_previews.empty()) {
    std::vector<std::string> ids;
    for (auto i : unread_previews) ids.push_back(out[i].summary.id);
    auto previews = preview_lines_of_pages(conn, ids);
    if (!previews) return fail(db_error_to_string(previews.error()));
    for (auto i : unread_previews)
      if (auto it = previews->find(out[i].summary.id); it != previews->end())
        out[i].summary.preview_lines = std::move(it->second);
  }
  return out;
}

Result<std::optional<models::PageMentionItem>> load_page_mention_item(const db::Connection& conn,
                                                                      std::string_view page_id) {
  auto r = absent_if_no_rows(conn.query_row(
      std::string(kMentionColumns) + "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id WHERE p.id = ?",
      {page_id}, read_page_mention_row));
  if (!r) return fail(db_error_to_string(r.error()));
  return *r;
}

Result<std::optional<models::PageMentionItem>> read_page_for_mention(const db::Connection& conn,
                                                                     std::string_view page_id) {
  return load_page_mention_item(conn, page_id);
}

Result<std::optional<models::PageMentionItem>> get_page_for_mention(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return load_page_mention_item(guard->conn(), page_id);
}

Result<std::vector<models::PageMentionItem>> query_pages_for_mention(const db::Connection& conn,
                                                                     std::string_view query, std::int64_t limit) {
  const std::string_view trimmed = text::trim(query);
  const std::int64_t effective = limit >= 1 ? limit : 50;
  // Appended piece by piece: "%" + text + "%" trips a false -Wrestrict in g++ 12 at -O2.
  std::string pattern = "%";
  pattern += search::to_lower_full(trimmed);
  pattern += '%';
  Result<std::vector<models::PageMentionItem>> r =
      trimmed.empty()
          ? conn.query_map(std::string(kMentionColumns) +
                               "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id ORDER BY p.updated_at DESC "
                               "LIMIT ?1",
                           {effective}, read_page_mention_row)
          : conn.query_map(std::string(kMentionColumns) +
                               "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id WHERE "
                               "lower(IFNULL(p.what_matters_now, '')) LIKE ?1 OR lower(IFNULL(l.name, '')) LIKE ?1 "
                               "ORDER BY p.updated_at DESC LIMIT ?2",
                           {pattern, effective}, read_page_mention_row);
  if (!r) return fail(db_error_to_string(r.error()));
  return r;
}

Result<std::vector<models::PageMentionItem>> search_pages_for_mention(db::DbHandle& db, std::string_view query,
                                                                      std::int64_t limit) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return query_pages_for_mention(guard->conn(), query, limit);
}

Result<std::vector<models::PageMentionItem>> query_page_backlinks(const db::Connection& conn,
                                                                  std::string_view target_page_id) {
  auto r = conn.query_map(std::string(kMentionColumns) +
                              "FROM page_refs r JOIN pages p ON p.id = r.source_page_id LEFT JOIN lineages l ON l.id "
                              "= p.lineage_id WHERE r.target_page_id = ? ORDER BY p.updated_at DESC",
                          {target_page_id}, read_page_mention_row);
  if (!r) return fail(db_error_to_string(r.error()));
  return r;
}

Result<std::vector<models::PageMentionItem>> get_backlinks_for_page(db::DbHandle& db, std::string_view target_page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return query_page_backlinks(guard->conn(), target_page_id);
}

Result<std::string> load_page_content_for_modal(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto r = guard->conn().query_row("SELECT content_json FROM pages WHERE id = ?", {page_id},
                                   [](const db::Row& row) { return row.opt_text(0); });
  if (!r) return fail(db_error_to_string(r.error()));
  return r->value_or(std::string());
}

}  // namespace velbrin::commands
