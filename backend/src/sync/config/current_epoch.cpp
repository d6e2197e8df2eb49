#include "sync/config/current_epoch.h"

#include "db/statement_cache.h"

namespace velbrin::sync::config {

// Every recorded operation reads it, so both statements come from the connection's cache.
Result<std::int64_t> current_epoch(const db::Connection& conn) {
  if (auto r = db::cached_run(conn, "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)", {});
      !r)
    return fail(r.error());
  auto epoch = db::cached_query_opt(conn, "SELECT current_epoch FROM sync_state WHERE id = 1", {},
                                    [](const db::Row& row) { return row.integer(0); });
  if (!epoch) return fail(epoch.error());
  if (!*epoch) return fail(std::string(db::kNoRows));
  return **epoch;
}

}  // namespace velbrin::sync::config
