#include "commands/page_search.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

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
// the row id of each page's first full-text row, then the first three line texts as a JSON array,
// for a page that has lines. The indexed text the extracts come from is read afterwards, row by
// row, from the index's own stored copy (no match list is walked a second time): read here, it
// would be carried through the sort, and one page's text can be hundreds of kilobytes.
constexpr std::string_view kWindow =
    "WITH w AS (SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?1) "
    "ORDER BY date DESC, page_number DESC LIMIT ?2 OFFSET ?3), "
    "h AS (SELECT p.*, (SELECT COUNT(*) FROM lines WHERE page_id = p.id) AS line_count FROM pages p "
    "WHERE p.id IN (SELECT id FROM w)) "
    "SELECT h.id, h.date, h.page_number, h.what_matters_now, h.what_shifted, h.what_shifted_complete, h.is_open, "
    "h.parent_id, h.lineage_id, h.created_at, NULL, h.updated_at, h.line_count, "
    "(SELECT MIN(id) FROM pages_fts_content WHERE c0 = h.id), "
    "CASE WHEN h.line_count > 0 THEN (SELECT json_group_array(text ORDER BY position) FROM (SELECT text, position "
    "FROM lines WHERE page_id = h.id ORDER BY position ASC LIMIT 3)) END "
    "FROM h ORDER BY h.date DESC, h.page_number DESC";

// The indexed columns of one full-text row (bind its row id): the content's storage class (which
// does not read the content) and the three notes; and the content itself.
constexpr std::string_view kIndexedText = "SELECT typeof(c1), c2, c3, c4 FROM pages_fts_content WHERE id = ?";
constexpr std::string_view kIndexedContent = "SELECT c1 FROM pages_fts_content WHERE id = ?";

bool word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c); }

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The first position in text where `lower_term` (already lowered) stands at the start of a word,
// ASCII letters compared without case; npos when there is none. Reads the text in place: a page's
// indexed text can be hundreds of kilobytes, and the match is usually near its start.
std::size_t find_word_start(std::string_view text, std::string_view lower_term) {
  if (lower_term.empty() || lower_term.size() > text.size()) return std::string_view::npos;
  const unsigned char first = static_cast<unsigned char>(lower_term[0]);
  const std::size_t last = text.size() - lower_term.size();
  for (std::size_t pos = 0; pos <= last; ++pos) {
    if (ascii_lower(static_cast<unsigned char>(text[pos])) != first) continue;
    if (pos > 0 && word_byte(static_cast<unsigned char>(text[pos - 1]))) continue;
    std::size_t k = 1;
    while (k < lower_term.size() &&
           ascii_lower(static_cast<unsigned char>(text[pos + k])) == static_cast<unsigned char>(lower_term[k]))
      ++k;
    if (k == lower_term.size()) return pos;
  }
  return std::string_view::npos;
}

// The content column of full-text rows read a piece at a time through one incremental-read
// handle moved from row to row: an extract needs the text up to its match and a few words after
// it, and a long page's text would otherwise be read whole for every search that shows the page.
class ContentReader {
 public:
  explicit ContentReader(const db::Connection& conn) : conn_(conn) {}
  ~ContentReader() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // Points at the content of the row; false when it cannot be read so (the caller reads it whole).
  bool open(std::int64_t rowid) {
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                         : sqlite3_blob_open(conn_.raw(), "main", "pages_fts_content", "c1", rowid, 0, &blob_);
    loaded_.clear();
    if (rc != SQLITE_OK) {
      if (blob_) sqlite3_blob_close(blob_);
      blob_ = nullptr;
      return false;
    }
    size_ = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
    return true;
  }
  std::size_t size() const { return size_; }
  std::string_view loaded() const { return loaded_; }
  bool complete() const { return loaded_.size() >= size_; }
  // Loads twice as much as before (at least the first piece), up to the whole text.
  Result<void> grow() {
    const std::size_t want = std::min(size_, std::max<std::size_t>(kFirstPiece, 2 * loaded_.size()));
    const std::size_t had = loaded_.size();
    if (want <= had) return ok();
    loaded_.resize(want);
    if (sqlite3_blob_read(blob_, loaded_.data() + had, static_cast<int>(want - had), static_cast<int>(had)) != SQLITE_OK) {
      loaded_.resize(had);
      return fail(conn_.last_error());
    }
    return ok();
  }

 private:
  static constexpr std::size_t kFirstPiece = 8192;
  const db::Connection& conn_;
  sqlite3_blob* blob_ = nullptr;
  std::size_t size_ = 0;
  std::string loaded_;
};

// One indexed column's text for an extract: held whole (absent: NULL), or read on demand.
struct ColumnText {
  std::optional<std::string> whole;
  ContentReader* reader = nullptr;

  std::size_t size() const { return reader ? reader->size() : whole ? whole->size() : 0; }
  std::string_view view() const { return reader ? reader->loaded() : whole ? std::string_view(*whole) : std::string_view(); }
  bool complete() const { return !reader || reader->complete(); }
  Result<void> grow() { return reader ? reader->grow() : ok(); }
};

// About kSnippetWords words of the first column that holds a query term at the start of a word
// (ASCII letters compared without case), from a few words before it; the start of the first
// non-empty column when none does. Cut ends are marked with an ellipsis. A column read on demand
// is read until the answer no longer depends on the rest.
Result<std::string> extract(std::vector<ColumnText>& columns, const std::vector<std::string>& terms) {
  ColumnText* text = nullptr;
  std::size_t at = 0;
  std::vector<std::string> lower_terms;
  for (const auto& term : terms) {
    std::string t(term);
    for (auto& c : t) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    lower_terms.push_back(std::move(t));
  }
  for (auto& col : columns) {
    if (col.size() == 0) continue;
    for (const auto& t : lower_terms) {
      for (;;) {
        if (auto pos = find_word_start(col.view(), t); pos != std::string_view::npos) {
          text = &col;
          at = pos;
          break;
        }
        if (col.complete()) break;
        if (auto g = col.grow(); !g) return fail(g.error());
      }
      if (text) break;
    }
    if (text) break;
  }
  if (!text) {
    for (auto& col : columns)
      if (col.size() > 0) {
        text = &col;
        break;
      }
    if (!text) return std::string();
  }
  for (;;) {
    if (text->view().empty() && !text->complete()) {
      if (auto g = text->grow(); !g) return fail(g.error());
      continue;
    }
    const std::string_view t = text->view();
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
    if (to == t.size() && !text->complete()) {
      // The words run on past what is loaded.
      if (auto g = text->grow(); !g) return fail(g.error());
      continue;
    }
    while (to > from && is_space(to - 1)) --to;
    std::string out = from > 0 ? "\u2026" : "";
    out += t.substr(from, to - from);
    if (to < text->size()) out += "\u2026";
    for (auto& c : out)
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    return out;
  }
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
  ContentReader content(conn);
  std::vector<std::size_t> unread_previews;  // hits whose line texts did not read as a JSON array
  auto walked = db::cached_for_each_row(conn, kWindow, {*expr, limit, offset}, [&](const db::Row& r) -> Result<void> {
    auto summary = read_search_hit(r);
    if (!summary) return fail(summary.error());
    std::vector<ColumnText> columns(4);
    auto row = r.opt_integer(13);
    if (!row) return fail(row.error());
    if (*row) {
      // The notes are short and read whole; the content is read on demand when it is text.
      bool content_is_text = false;
      auto read = db::cached_query_opt(conn, kIndexedText, {**row}, [&](const db::Row& t) -> Result<bool> {
        auto kind = t.text(0);
        if (!kind) return fail(kind.error());
        content_is_text = *kind == "text";
        for (int k = 1; k < 4; ++k) {
          auto v = t.opt_text(k);
          if (!v) return fail(v.error());
          columns[static_cast<std::size_t>(k)].whole = std::move(*v);
        }
        return true;
      });
      if (!read) return fail(read.error());
      if (content_is_text && content.open(**row)) {
        columns[0].reader = &content;
      } else if (*read) {
        auto whole = db::cached_query_opt(conn, kIndexedContent, {**row}, [](const db::Row& t) { return t.opt_text(0); });
        if (!whole) return fail(whole.error());
        if (*whole) columns[0].whole = std::move(**whole);
      }
    }
    // A page without a full-text row has four absent columns, whose extract is empty.
    auto snippet = extract(columns, terms);
    if (!snippet) return fail(snippet.error());
    SearchHit hit{std::move(*summary), std::move(*snippet)};
    auto lines = r.opt_text(14);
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
