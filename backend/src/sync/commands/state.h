// Inspecting and steering the device's sync state without enrolling it: the status, one pass at
// once, pausing, the relay address, the full reset and the move to another relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "dispatch/value.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::sync::commands {

struct SyncStatus {
  std::optional<std::string> relay_url;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  bool enabled = false;
  bool configured = false;
  std::int64_t last_seen_user_seq = 0;
  std::optional<std::int64_t> last_sync_at_ms;
  std::optional<std::string> last_error;
  bool keys_at_rest_unprotected = false;
  bool revoked = false;
  // Operations the upload pass parked (it cannot seal them): how many, and the first one's reason.
  std::int64_t parked_count = 0;
  std::optional<std::string> parked_reason;
  dispatch::Value to_json() const;
};

[[nodiscard]] Result<SyncStatus> sync_status(db::DbHandle& db);
// The cursor back to 0, then one tick in this thread when the device holds its keys; both while
// holding the pass lock, so the pull starts from the beginning whatever pass was running.
[[nodiscard]] Result<SyncStatus> sync_force_pull(const std::shared_ptr<db::DbHandle>& db,
                                                 const op_log::SharedEngine& engine);
[[nodiscard]] Result<void> sync_set_enabled(db::DbHandle& db, bool enabled);
[[nodiscard]] Result<void> sync_set_relay_url(db::DbHandle& db, std::string_view url);
// The resets stop the worker (the slot stays empty) and hold the passes before they write; a
// reset that fails part way starts a worker again on what it left.
[[nodiscard]] Result<void> sync_reset(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                                      config::WorkerSlot& slot);
[[nodiscard]] Result<void> sync_switch_relay(const std::shared_ptr<db::DbHandle>& db,
                                             const op_log::SharedEngine& engine, config::WorkerSlot& slot,
                                             std::string_view new_url);

}  // namespace velbrin::sync::commands
