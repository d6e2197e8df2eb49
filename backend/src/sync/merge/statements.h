// Prepared statements of the merge, cached on the connection they belong to (the cache of
// db/statement_cache.h, shared with the derived-row writers the merge calls). Each distinct
// SQL text is prepared once per connection and reused by every later merge on it.
//
//   auto n = merge::run(conn, "UPDATE lineages SET name = ? WHERE id = ?", {name, id});
//   auto v = merge::query_opt(conn, "SELECT hlc_content FROM pages WHERE id = ?", {id},
//                             [](const db::Row& r) { return r.integer(0); });   // absent: no row
//
// A statement is always reset before these return, so no read stays open across calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "error/error.h"
#include "db/statement_cache.h"

namespace velbrin::sync::merge {

// The cached statement for sql, with params bound, ready to step. Reset it when done (Lease does).
[[nodiscard]] Result<db::Statement*> prepared(const db::Connection& conn, std::string_view sql,
                                              const db::Params& params);

// Resets the statement when it goes out of scope.
using Lease = db::StatementLease;

// Runs the statement to its end; answers the number of rows it changed.
[[nodiscard]] Result<std::int64_t> run(const db::Connection& conn, std::string_view sql, const db::Params& params);

// Reads the first row with fn; no row gives absent.
template <typename F>
auto query_opt(const db::Connection& conn, std::string_view sql, const db::Params& params, F&& fn) {
  return db::cached_query_opt(conn, sql, params, std::forward<F>(fn));
}

// Calls fn for every row in order; the first failure (of a step or of fn) ends the walk.
template <typename F>
Result<void> for_each_row(const db::Connection& conn, std::string_view sql, const db::Params& params, F&& fn) {
  return db::cached_for_each_row(conn, sql, params, std::forward<F>(fn));
}

}  // namespace velbrin::sync::merge
