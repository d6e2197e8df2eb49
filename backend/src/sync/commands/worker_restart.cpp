#include "sync/commands/worker_restart.h"

#include <optional>
#include <utility>

#include "sync/worker/worker.h"

namespace velbrin::sync::commands {

Result<void> restart_worker(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                            config::WorkerSlot& slot) {
  auto spawned = worker::spawn(db, engine, kWorkerTick, worker::make_callbacks());
  if (!spawned) return fail(spawned.error());
  std::optional<config::SyncWorkerHandle> fresh = std::move(*spawned);
  std::optional<config::SyncWorkerHandle> old;
  {
    auto g = slot.lock();
    if (!g) {
      fresh.reset();
      return fail(g.error());
    }
    old = g->exchange(std::move(fresh));
  }
  old.reset();
  return {};
}

Result<void> stop_worker(config::WorkerSlot& slot) {
  std::optional<config::SyncWorkerHandle> old;
  {
    auto g = slot.lock();
    if (!g) return fail(g.error());
    old = g->exchange(std::nullopt);
  }
  old.reset();
  return {};
}

}  // namespace velbrin::sync::commands
