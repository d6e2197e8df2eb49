// The two reading subcommands: the status figures and the full-text search. Each runs its own
// statements, given here as they run, so that a test can hand the very same text to another
// program of the engine.
//
//   auto s = bin::cli::database_status(conn);          // {pages, words, last_written}
//   auto hits = bin::cli::search_fulltext(conn, "walk AND rain");
//
// Words are counted in the line-by-line writing (`lines`) and in the page documents: in a line,
// the blanks of its text plus one when it holds anything but blanks; in a document, the same for
// each text node, reached as the document walk reaches them (the "text" of an object, then the
// elements of its "content" list, arrays walked element by element), with the node's outer blanks
// left out, since the editor splits a sentence into nodes at every change of marks. A document
// that is not JSON counts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::bin::cli {

inline constexpr std::string_view kCountPagesSql = "SELECT COUNT(*) FROM pages";

inline constexpr std::string_view kCountWordsSql =
    "SELECT "
    "(SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) "
    "FROM lines WHERE LENGTH(TRIM(text)) > 0) + "
    "(SELECT COALESCE(SUM(LENGTH(t) - LENGTH(REPLACE(t, ' ', '')) + 1), 0) FROM ("
    "SELECT TRIM(node.value) AS t FROM pages, "
    "json_tree(CASE WHEN json_valid(pages.content_json) THEN pages.content_json ELSE '[]' END) AS node "
    "WHERE node.key = 'text' AND node.type = 'text' "
    "AND REPLACE(node.path, '.content[', '[') NOT GLOB '*[^]$[0-9]*') "
    "WHERE LENGTH(t) > 0)";

inline constexpr std::string_view kLastWrittenSql = "SELECT date FROM pages ORDER BY date DESC LIMIT 1";

inline constexpr std::string_view kSearchSql =
    "SELECT p.id, p.date, p.page_number, snippet(pages_fts, 1, '>>>', '<<<', '...', 32) "
    "FROM pages_fts JOIN pages AS p ON p.id = pages_fts.page_id "
    "WHERE pages_fts MATCH ?1 ORDER BY pages_fts.rank LIMIT 50";

struct DbStatus {
  std::int64_t pages = 0;
  std::int64_t words = 0;
  std::optional<std::string> last_written;
};

struct SearchHit {
  std::string id;
  std::string date;
  std::int64_t page_number = 0;
  std::string snippet;
};

// Failures of the page and word counts carry the engine's text alone; the last date is absent when
// its query fails or finds no page.
[[nodiscard]] Result<DbStatus> database_status(const db::Connection& conn);
// At most 50 hits, best first; a failure (an FTS5 syntax error among them) is the engine's text.
[[nodiscard]] Result<std::vector<SearchHit>> search_fulltext(const db::Connection& conn, std::string_view query);

// The subcommands' output: "pages: N", "words: ~N", "last written: D" (or "(none)"); the hit lines
// "{date} (page {n}) — {snippet}", an empty line and "{n} results", or the no-results line.
std::string format_status(const DbStatus& status);
std::string format_search(std::string_view query, const std::vector<SearchHit>& hits);

}  // namespace velbrin::bin::cli
