// Prepared statements of the merge, cached on the connection they belong to. Each distinct SQL text
// is prepared once per connection and reused by every later merge on it; the cache lives and dies
// with the connection (it is the connection's own client data), so nothing is shared between
// connections and no statement outlives its database.
//
//   auto n = merge::run(conn, "UPDATE lineages SET name = ? WHERE id = ?", {name, id});
//   auto v = merge::query_opt(conn, "SELECT hlc_content FROM pages WHERE id = ?", {id},
//                             [](const db::Row& r) { return r.integer(0); });   // absent: no row
//
// A statement is always reset before these return, so no read stays open across calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::merge {

// The cached statement for sql, with params bound, ready to step. Reset it when done (Lease does).
[[nodiscard]] Result<db::Statement*> prepared(const db::Connection& conn, std::string_view sql,
                                              const db::Params& params);

// Resets the statement when it goes out of scope.
class Lease {
 public:
  explicit Lease(db::Statement* st) : st_(st) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (st_) (void)st_->reset();
  }

 private:
  db::Statement* st_;
};

// Runs the statement to its end; answers the number of rows it changed.
[[nodiscard]] Result<std::int64_t> run(const db::Connection& conn, std::string_view sql, const db::Params& params);

// Reads the first row with fn; no row gives absent.
template <typename F>
auto query_opt(const db::Connection& conn, std::string_view sql, const db::Params& params, F&& fn)
    -> Result<std::optional<typename std::invoke_result_t<F, const db::Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const db::Row&>::value_type;
  auto st = prepared(conn, sql, params);
  if (!st) return fail(st.error());
  Lease lease(*st);
  auto has = (*st)->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<T>{};
  auto v = fn((*st)->row());
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

// Calls fn for every row in order; the first failure (of a step or of fn) ends the walk.
template <typename F>
Result<void> for_each_row(const db::Connection& conn, std::string_view sql, const db::Params& params, F&& fn) {
  auto st = prepared(conn, sql, params);
  if (!st) return fail(st.error());
  Lease lease(*st);
  for (;;) {
    auto has = (*st)->step();
    if (!has) return fail(has.error());
    if (!*has) return ok();
    if (auto r = fn((*st)->row()); !r) return r;
  }
}

}  // namespace velbrin::sync::merge
