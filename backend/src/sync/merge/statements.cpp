/*
 * Passes the merge's statements straight to the connection's statement cache, returning its
 * results and errors unchanged.
 */
#include "sync/merge/statements.h"

namespace velbrin::sync::merge {

Result<db::Statement*> prepared(const db::Connection& conn, std::string_view sql, const db::Params& params) {
  return db::cached_statement(conn, sql, params);
}

Result<std::int64_t> run(const db::Connection& conn, std::string_view sql, const db::Params& params) {
  return db::cached_run(conn, sql, params);
}

}  // namespace velbrin::sync::merge
