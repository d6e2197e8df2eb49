// Inspecting and repairing the operation log and the sync state, and the flush that uploads at
// once. Each takes the database lock itself.
//
//   auto rows = maintenance::sync_error_history(db, 10);     // newest first, 1..50 rows
//   maintenance::sync_flush_now(db);                          // never fails; failures only logged
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "error/error.h"

namespace velbrin::sync::pairing_commands {

struct SyncErrorEntry {
  std::int64_t at_ms = 0;
  std::string kind;
  std::string message;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

inline constexpr std::int64_t kErrorHistoryDefault = 20;
inline constexpr std::int64_t kErrorHistoryMax = 50;

// Absent gives 20; below 1 gives 1; above 50 gives 50.
[[nodiscard]] std::int64_t error_history_limit(std::optional<std::int64_t> limit);
[[nodiscard]] Result<std::vector<SyncErrorEntry>> sync_error_history(db::DbHandle& db,
                                                                     std::optional<std::int64_t> limit);
[[nodiscard]] Result<std::uint64_t> sync_replay_failed(db::DbHandle& db);
// Every sent or sending operation back to local_only for a fresh seal, the pull cursor to 0, the
// backfill marker cleared and parked rows released.
[[nodiscard]] Result<void> sync_force_reupload(db::DbHandle& db);
// One upload pass when sync is set up and enabled, under the process's pass lock.
void sync_flush_now(db::DbHandle& db);

}  // namespace velbrin::sync::pairing_commands
