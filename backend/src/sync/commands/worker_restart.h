// Replacing and removing the sync worker of the process, for the commands that change the
// device's sync identity or set-up.
//
//   VELBRIN_TRY_VOID(commands::restart_worker(db, engine, *slot));   // after an enrolment
//   VELBRIN_TRY_VOID(commands::stop_worker(*slot));                  // after a reset
//
//   auto held = commands::hold_passes(*slot);   // before a reset or a new identity is written
//   ... write ...
//   held->unlock();                              // before restart_worker
//
// All take the slot's lock only for the exchange and stop the old worker after releasing it:
// stopping waits for the old worker's running tick, which takes the database lock. Callers hold
// neither lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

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

// No sync pass of this process runs while the answer is held: the slot's worker is stopped (its
// running tick ends at its next entry or batch) and the slot left empty, then the pass lock is
// taken, which waits for a forced pull or a flush in flight. A reset or an identity change writes
// only while holding it, so no pass can write the old relay's cursor back, commit a row with the
// old relay's sequence number or seal a row under the old account's keys afterwards. Release it
// before restart_worker: a worker that another command put in the slot meanwhile may be waiting
// for it, and restart_worker stops that worker.
[[nodiscard]] Result<std::unique_lock<std::mutex>> hold_passes(config::WorkerSlot& slot);

// Test programs only: called with "identity_stored" by the commands that store a new sync
// identity, right after it is written and before a worker for it starts (the moment a tick of the
// old worker would seal under the old keys). Null (the default) calls nothing.
using IdentityHook = void (*)(std::string_view point);
void set_identity_hook(IdentityHook hook);
void identity_point(std::string_view point);

}  // namespace velbrin::sync::commands
