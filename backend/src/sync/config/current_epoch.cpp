#include "sync/config/current_epoch.h"

namespace velbrin::sync::config {

Result<std::int64_t> current_epoch(const db::Connection& conn) {
  if (auto r = conn.execute("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"); !r)
    return fail(r.error());
  return conn.query_row("SELECT current_epoch FROM sync_state WHERE id = 1", {},
                        [](const db::Row& row) { return row.integer(0); });
}

}  // namespace velbrin::sync::config
