// The account's current key epoch, which every recorded operation is stamped with.
#pragma once

#include <cstdint>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::config {

// Creates the single sync_state row when it is missing ("INSERT OR IGNORE INTO sync_state (id,
// last_seen_user_seq, enabled) VALUES (1, 0, 0)"), then reads its current_epoch. The caller holds
// the database lock.
[[nodiscard]] Result<std::int64_t> current_epoch(const db::Connection& conn);

}  // namespace velbrin::sync::config
