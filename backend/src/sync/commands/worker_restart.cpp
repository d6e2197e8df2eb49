/*
 * Swaps the process's sync worker in its slot and gives commands a way to keep passes out while
 * they write.
 */
#include "sync/commands/worker_restart.h"

#include <atomic>
#include <optional>
#include <utility>

#include "sync/worker/worker.h"

namespace velbrin::sync::commands {

Result<void> restart_worker(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                            config::WorkerSlot& slot) {
  auto spawned = worker::spawn(db, engine, kWorkerTick, worker::make_callbacks());
  if (!spawned) return fail(spawned.error());
  // Empty when the device holds no keys; the exchange below then still takes the old worker out of
  // the slot.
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

namespace {
std::atomic<IdentityHook> g_identity_hook{nullptr};
}  // namespace

void set_identity_hook(IdentityHook hook) { g_identity_hook.store(hook); }

void identity_point(std::string_view point) {
  if (auto h = g_identity_hook.load()) h(point);
}

Result<std::unique_lock<std::mutex>> hold_passes(config::WorkerSlot& slot) {
  // The worker is stopped before the pass lock is taken: stopping waits for its tick, and a tick
  // waiting for a lock already held here would never end.
  if (auto r = stop_worker(slot); !r) return fail(r.error());
  return std::unique_lock<std::mutex>(worker::pass_mutex());
}

}  // namespace velbrin::sync::commands
