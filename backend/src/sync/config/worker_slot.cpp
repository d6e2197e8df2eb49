/*
 * Runs the lifetime of a sync worker's threads and the lock around the slot that holds its handle.
 * A nudge takes the slot's lock and moves the worker's shared due time; a guard destroyed by an
 * exception marks the slot poisoned, and later lock calls fail.
 */
#include "sync/config/worker_slot.h"

#include <cstdint>

#include "sync/config/setting_i64.h"
#include "time/time.h"

namespace velbrin::sync::config {

// The old threads must end first: assigning over a joinable std::thread terminates the program.
SyncWorkerHandle& SyncWorkerHandle::operator=(SyncWorkerHandle&& o) noexcept {
  if (this != &o) {
    stop_and_join();
    stop = std::move(o.stop);
    wake = std::move(o.wake);
    due_at_ms = std::move(o.due_at_ms);
    worker_thread = std::move(o.worker_thread);
    live_thread = std::move(o.live_thread);
  }
  return *this;
}

SyncWorkerHandle::~SyncWorkerHandle() { stop_and_join(); }

void SyncWorkerHandle::stop_and_join() {
  // stop is null in a moved-from handle, whose threads are not joinable either, so destroying one
  // does nothing.
  if (stop) stop->store(true);
  if (worker_thread.joinable()) worker_thread.join();
  if (live_thread && live_thread->joinable()) live_thread->join();
  live_thread.reset();
}

SlotGuard::SlotGuard(WorkerSlot* owner, std::unique_lock<std::mutex> lk)
    : owner_(owner), lk_(std::move(lk)), uncaught_at_start_(std::uncaught_exceptions()) {}

SlotGuard::SlotGuard(SlotGuard&& o) noexcept
    : owner_(o.owner_), lk_(std::move(o.lk_)), uncaught_at_start_(o.uncaught_at_start_) {
  o.owner_ = nullptr;
}

SlotGuard::~SlotGuard() {
  // More uncaught exceptions than at construction means this scope is unwinding. The flag is set
  // before lk_ releases the mutex, so the next holder sees it.
  if (owner_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) owner_->poisoned_.store(true);
}

std::optional<SyncWorkerHandle>& SlotGuard::handle() { return owner_->handle_; }

std::optional<SyncWorkerHandle> SlotGuard::exchange(std::optional<SyncWorkerHandle> next) {
  std::optional<SyncWorkerHandle> old = std::move(owner_->handle_);
  owner_->handle_ = std::move(next);
  return old;
}

Result<SlotGuard> WorkerSlot::lock() {
  std::unique_lock lk(mu_);
  // Checked after the mutex is acquired, so a caller that was waiting sees poison set by the
  // previous holder.
  if (poisoned_.load()) return fail("poisoned lock: another task failed inside");
  return SlotGuard(this, std::move(lk));
}

std::int64_t save_debounce_ms(const db::Connection& conn) {
  const auto v = read_setting_i64(conn, "sync_save_debounce_ms");
  if (!v) return kDefaultSaveDebounceMs;
  // A stored -5 gives 0, while an unreadable setting gives 2000.
  return *v < 1 ? 0 : *v;
}

void nudge_sync_worker(WorkerSlot& slot, const db::Connection& conn) {
  const std::int64_t delay = save_debounce_ms(conn);
  auto g = slot.lock();
  if (!g) return;
  auto& h = g->handle();
  if (!h || !h->due_at_ms) return;
  const std::int64_t now = time::now_ms();
  // Saturate rather than overflow for an absurd setting.
  const std::int64_t due = delay > INT64_MAX - now ? INT64_MAX : now + delay;
  h->due_at_ms->exchange(due);
}

}  // namespace velbrin::sync::config
