/*
 * Runs the fixed statements behind the status figures and the full-text search on a connection the
 * caller has already opened, and turns their results into console text. The reading functions fill
 * plain structs and the formatting functions take nothing but those, so the output can be built
 * without a database. Failed counts and searches go back to the caller as errors; nothing is
 * printed here.
 */
#include "bin/cli/report.h"

#include <fmt/format.h>

namespace velbrin::bin::cli {

namespace {

// Reads the first column of the first row. The count statements are bare aggregates, so they yield
// one row even when the tables are empty.
Result<std::int64_t> count(const db::Connection& conn, std::string_view sql) {
  return conn.query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
}

}  // namespace

Result<DbStatus> database_status(const db::Connection& conn) {
  DbStatus s;
  auto pages = count(conn, kCountPagesSql);
  if (!pages) return fail(pages.error());
  s.pages = *pages;
  auto words = count(conn, kCountWordsSql);
  if (!words) return fail(words.error());
  s.words = *words;
  auto last = conn.query_row(kLastWrittenSql, {}, [](const db::Row& r) { return r.text(0); });
  if (last) s.last_written = std::move(*last);
  return s;
}

Result<std::vector<SearchHit>> search_fulltext(const db::Connection& conn, std::string_view query) {
  return conn.query_map(kSearchSql, {db::Param(query)}, [](const db::Row& r) -> Result<SearchHit> {
    SearchHit h;
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto date = r.text(1);
    if (!date) return fail(date.error());
    auto number = r.integer(2);
    if (!number) return fail(number.error());
    auto snippet = r.opt_text(3);
    if (!snippet) return fail(snippet.error());
    h.id = std::move(*id);
    h.date = std::move(*date);
    h.page_number = *number;
    // A NULL snippet is no failure: the hit is kept with an empty text.
    h.snippet = snippet->value_or("");
    return h;
  });
}

std::string format_status(const DbStatus& s) {
  return fmt::format("pages: {}\nwords: ~{}\nlast written: {}\n", s.pages, s.words,
                     s.last_written ? *s.last_written : std::string("(none)"));
}

std::string format_search(std::string_view query, const std::vector<SearchHit>& hits) {
  if (hits.empty()) return fmt::format("no results for \"{}\"\n", query);
  std::string out;
  for (const SearchHit& h : hits) out += fmt::format("{} (page {}) \u2014 {}\n", h.date, h.page_number, h.snippet);
  out += fmt::format("\n{} results\n", hits.size());
  return out;
}

}  // namespace velbrin::bin::cli
