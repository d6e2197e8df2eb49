// Replacing and removing the sync worker of the process, for the commands that change the
// device's sync identity or set-up.
//
//   VELBRIN_TRY_VOID(commands::restart_worker(db, engine, *slot));   // after an enrolment
//   VELBRIN_TRY_VOID(commands::stop_worker(*slot));                  // after a reset
//
// Both take the slot's lock only for the exchange and stop the old worker after releasing it:
// stopping waits for the old worker's running tick, which takes the database lock. Callers hold
// neither lock.
#pragma once

#include <chrono>
#include <memory>

#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::sync::commands {

inline constexpr std::chrono::seconds kWorkerTick{30};

// Spawns a worker (30-second tick, callbacks from the installed factory; none when the device
// holds no keys) and puts it in the slot, then stops the one it replaced. A spawn failure leaves
// the slot as it was; a poisoned slot stops the fresh worker and keeps the old one.
[[nodiscard]] Result<void> restart_worker(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                                          config::WorkerSlot& slot);

// Empties the slot and stops the worker that was in it.
[[nodiscard]] Result<void> stop_worker(config::WorkerSlot& slot);

}  // namespace velbrin::sync::commands
