// The worker slot (`workerSlot`): a mutex over the optional handle of the running sync worker,
// and the nudge that data-changing commands send it after a local write.
//
//   // a command body, still holding the database lock after its writes:
//   sync::config::nudge_sync_worker(slot, guard.conn());
//
//   // the sync engine, starting a worker (exchange under the slot's lock, stop the old one after):
//   std::optional<sync::config::SyncWorkerHandle> old;
//   { auto g = slot.lock(); if (g) old = g->exchange(std::move(fresh)); }
//   old.reset();   // stops and joins the old worker's threads, outside every lock
//
// Lock order: the database lock first, the slot's lock second. A handle is never destroyed while
// its destroyer holds either lock: stopping waits for the worker's running tick, which takes the
// database lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::config {

// The debounce between a local write and the worker's next pass, when the setting is unset.
inline constexpr std::int64_t kDefaultSaveDebounceMs = 2000;

// A running worker as its holders see it. The three cells are shared with the worker's threads:
// the worker thread holds all three, the live-stream thread `stop` and `wake`.
struct SyncWorkerHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> wake = std::make_shared<std::atomic<bool>>(false);
  // Wall-clock ms at which the worker's current wait ends; 0 or below is no due time.
  std::shared_ptr<std::atomic<std::int64_t>> due_at_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::thread worker_thread;
  std::optional<std::thread> live_thread;

  SyncWorkerHandle() = default;
  SyncWorkerHandle(SyncWorkerHandle&&) noexcept = default;
  SyncWorkerHandle& operator=(SyncWorkerHandle&& o) noexcept;
  SyncWorkerHandle(const SyncWorkerHandle&) = delete;
  SyncWorkerHandle& operator=(const SyncWorkerHandle&) = delete;
  // Stopping: sets `stop` and waits for both threads to end.
  ~SyncWorkerHandle();
  void stop_and_join();
};

class WorkerSlot;

// Holding a SlotGuard is holding the slot's lock. A unit of work that throws while holding it
// poisons the slot, as the database handle does.
class SlotGuard {
 public:
  SlotGuard(SlotGuard&& o) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  ~SlotGuard();

  std::optional<SyncWorkerHandle>& handle();
  // Puts `next` in the slot and hands back what was there; destroy the result after releasing
  // every lock.
  std::optional<SyncWorkerHandle> exchange(std::optional<SyncWorkerHandle> next);

 private:
  friend class WorkerSlot;
  SlotGuard(WorkerSlot* owner, std::unique_lock<std::mutex> lk);
  WorkerSlot* owner_;
  std::unique_lock<std::mutex> lk_;
  int uncaught_at_start_;
};

class WorkerSlot {
 public:
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // The slot's lock; a poisoned slot fails with "poisoned lock: another task failed inside".
  Result<SlotGuard> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class SlotGuard;
  std::mutex mu_;
  std::optional<SyncWorkerHandle> handle_;
  std::atomic<bool> poisoned_{false};
};

// The delay a nudge uses: the setting sync_save_debounce_ms read through the caller's connection;
// 2000 when missing or not a decimal integer, 0 when below 1.
std::int64_t save_debounce_ms(const db::Connection& conn);

// After a local write, with the database lock held: sets the running worker's due time to now
// plus the save debounce, replacing any earlier due time, so a burst of writes makes one pass.
// An empty or poisoned slot does nothing. Never fails.
void nudge_sync_worker(WorkerSlot& slot, const db::Connection& conn);

}  // namespace velbrin::sync::config
