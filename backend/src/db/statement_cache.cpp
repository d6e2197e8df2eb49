#include "db/statement_cache.h"

#include <memory>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

namespace velbrin::db {
namespace {

// The cached statements of one connection, keyed by SQL text. The set of texts is fixed by the
// code (templates are filled from constants, never from payloads or user text), so it stays
// small; the bound only guards against a future caller that forgets this.
struct Cache {
  std::unordered_map<std::string, std::unique_ptr<Statement>> by_sql;
};
constexpr std::size_t kMaxStatements = 512;
constexpr const char* kClientDataName = "velbrin.statement_cache";

// Runs inside sqlite3_close_v2 before the connection is torn down, so finalizing here leaves no
// statement behind that would keep the connection alive as a zombie.
void destroy_cache(void* p) { delete static_cast<Cache*>(p); }

Cache* cache_of(const Connection& conn) {
  sqlite3* raw = conn.raw();
  if (auto* c = static_cast<Cache*>(sqlite3_get_clientdata(raw, kClientDataName))) return c;
  auto* c = new Cache;
  if (sqlite3_set_clientdata(raw, kClientDataName, c, destroy_cache) != SQLITE_OK) {
    delete c;
    return nullptr;
  }
  return c;
}

}  // namespace

Result<Statement*> cached_statement(const Connection& conn, std::string_view sql, const Params& params) {
  Cache* cache = cache_of(conn);
  if (!cache) return fail("out of memory");
  auto it = cache->by_sql.find(std::string(sql));
  if (it == cache->by_sql.end()) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    if (cache->by_sql.size() >= kMaxStatements) cache->by_sql.clear();
    it = cache->by_sql.emplace(std::string(sql), std::make_unique<Statement>(std::move(*st))).first;
  }
  Statement* st = it->second.get();
  if (auto b = st->bind_all(params); !b) {
    (void)st->reset();
    return fail(b.error());
  }
  return st;
}

Result<std::int64_t> cached_run(const Connection& conn, std::string_view sql, const Params& params) {
  auto done = cached_for_each_row(conn, sql, params, [](const Row&) -> Result<void> { return ok(); });
  if (!done) return fail(done.error());
  return conn.changes();
}

}  // namespace velbrin::db
