/*
 * Turns typed search text into a full-text MATCH expression and finds the pages it matches.
 * query_terms cuts the text into words, build_fts_query quotes and joins them, and
 * query_matching_page_ids binds the result as a parameter and lists the newest pages first. For
 * example, "don't stop" becomes "don" AND "t" AND "stop"*.
 */
#include "search/fts_query.h"

#include "search/unicode.h"

namespace velbrin::search {

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t i = 0;
  while (i < query.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(query, i, cp);
    const bool word = n != 0 && is_alphanumeric(cp);
    // An undecodable byte has length 0; stepping over it singly keeps the loop moving.
    if (n == 0) n = 1;
    if (word) {
      current.append(query.substr(i, n));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
    i += n;
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::optional<std::string> build_fts_query(std::string_view query) {
  const auto terms = query_terms(query);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (t) out += " AND ";
    out.push_back('"');
    // A term holds no quote by construction; doubling keeps that true should the split change.
    for (char c : terms[t]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
    // The star stands outside the quotes, where it is prefix syntax rather than text.
    if (t + 1 == terms.size()) out.push_back('*');
  }
  return out;
}

Result<std::vector<std::string>> query_matching_page_ids(const db::Connection& conn, std::string_view expression) {
  return conn.query_map(
      "SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?) "
      "ORDER BY date DESC, page_number DESC",
      {expression}, [](const db::Row& r) { return r.text(0); });
}

}  // namespace velbrin::search
