// Prepared statements cached on the connection they belong to. Each distinct SQL text is prepared
// once per connection and reused by every later call on it; the cache lives and dies with the
// connection (it is the connection's own client data), so nothing is shared between connections
// and no statement outlives its database. Derived-row writers that run once per save or per merged
// operation use it, so that their fixed statements are not parsed again every time.
//
//   auto n = db::cached_run(conn, "DELETE FROM page_refs WHERE source_page_id = ?", {page_id});
//   auto v = db::cached_query_opt(conn, "SELECT hlc_content FROM pages WHERE id = ?", {id},
//                                     [](const db::Row& r) { return r.integer(0); });   // absent: no row
//
// A statement is always reset before these return, so no read stays open across calls. SQL texts
// must be fixed by the code (never built from outside input): the cache is keyed by the text.
// A caller must not run a text again while a for-each walk over the same text is still open.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::db {

// The cached statement for sql, with params bound, ready to step. Reset it when done (Lease does).
[[nodiscard]] Result<Statement*> cached_statement(const Connection& conn, std::string_view sql,
                                                      const Params& params);

// Resets the statement when it goes out of scope.
class StatementLease {
 public:
  explicit StatementLease(Statement* st) : st_(st) {}
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease() {
    if (st_) (void)st_->reset();
  }

 private:
  Statement* st_;
};

// Runs the statement to its end; answers the number of rows it changed.
[[nodiscard]] Result<std::int64_t> cached_run(const Connection& conn, std::string_view sql,
                                              const Params& params);

// Reads the first row with fn; no row gives absent.
template <typename F>
auto cached_query_opt(const Connection& conn, std::string_view sql, const Params& params, F&& fn)
    -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto st = cached_statement(conn, sql, params);
  if (!st) return fail(st.error());
  StatementLease lease(*st);
  auto has = (*st)->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<T>{};
  auto v = fn((*st)->row());
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

// Calls fn for every row in order; the first failure (of a step or of fn) ends the walk.
template <typename F>
Result<void> cached_for_each_row(const Connection& conn, std::string_view sql, const Params& params, F&& fn) {
  auto st = cached_statement(conn, sql, params);
  if (!st) return fail(st.error());
  StatementLease lease(*st);
  for (;;) {
    auto has = (*st)->step();
    if (!has) return fail(has.error());
    if (!*has) return ok();
    if (auto r = fn((*st)->row()); !r) return r;
  }
}

}  // namespace velbrin::db
