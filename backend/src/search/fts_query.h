// The full-text query built from what the user typed, and the page ids it matches.
//
//   auto expr = search::build_fts_query("hello wor");     // "hello" AND "wor"*
//   if (expr) auto ids = search::query_matching_page_ids(conn, *expr);
//
// The user's text never reaches the engine's query language as syntax: only maximal runs of
// Unicode alphanumerics survive, each inside its own double-quoted phrase, so quotes, "*",
// "NEAR", "^", "-", parentheses and "column:" filters are separators or plain words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::search {

// The terms of a query: maximal runs of alphabetic or numeric characters, case and order kept.
// Bytes that are not valid UTF-8 separate terms.
std::vector<std::string> query_terms(std::string_view query);

// Each term quoted, the last one a prefix phrase, joined by " AND "; absent without terms.
std::optional<std::string> build_fts_query(std::string_view query);

// "SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?)
//  ORDER BY date DESC, page_number DESC"
[[nodiscard]] Result<std::vector<std::string>> query_matching_page_ids(const db::Connection& conn,
                                                                       std::string_view expression);

}  // namespace velbrin::search
