// The sync worker: one background thread per device that runs the sync tick at once, then after
// every wait of one tick period (or earlier when the live stream wakes it or a local write nudges
// its due time), backs off after failures, reports through SyncCallbacks, and ends for good when
// the relay says this device was revoked. Beside it a live-stream thread wakes it on new entries.
//
//   sync::worker::install_callback_factory([emit] { return callbacks_emitting(emit); });
//   auto handle = sync::worker::spawn(db, engine, std::chrono::seconds(30), sync::worker::make_callbacks());
//   // Result<optional<SyncWorkerHandle>>: none when the device holds no sync keys.
//
// Log target velbrin_lib::sync::worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"
#include "sync/keys.h"

namespace velbrin::sync::worker {

using config::SyncWorkerHandle;

// What the worker tells the front end; an empty callback is skipped.
struct SyncCallbacks {
  std::function<void()> on_pulled;
  std::function<void()> on_error;
  std::function<void()> on_status;
  std::function<void()> on_quota;
  std::function<void()> on_revoked;
};
using SyncCallbackFactory = std::function<SyncCallbacks()>;

// Fills the process's factory once; a later offer is dropped.
void install_callback_factory(SyncCallbackFactory factory);
// Callbacks from the factory, or five empty ones when none was installed.
[[nodiscard]] SyncCallbacks make_callbacks();

struct TickSummary {
  std::uint64_t changes = 0;
  bool activity = false;
};
struct TickError {
  std::string message;
  std::optional<std::chrono::milliseconds> retry_after;
};
struct TickSkipped {};
using TickOutcome = std::variant<TickSummary, TickSkipped, TickError>;

// One tick: key chores, epoch adoption, failed-merge replay, uploads, pull, account lock,
// attachment fetch, snapshot. Holds the process's pass mutex for its whole run. With `stop` (the
// worker's stop cell), the passes and the attachment object transfers end early once it reads
// true and the tick gives Skipped, so a command that stops the worker does not wait for a long
// catch-up or transfer to finish.
[[nodiscard]] TickOutcome tick(const std::shared_ptr<db::DbHandle>& db, const keys::UserKeys& user,
                               const keys::DeviceKeys& device, const op_log::SharedEngine& engine,
                               const std::atomic<bool>* stop = nullptr);
// The same for a caller that already holds pass_mutex().
[[nodiscard]] TickOutcome tick_holding_pass(const std::shared_ptr<db::DbHandle>& db, const keys::UserKeys& user,
                                            const keys::DeviceKeys& device, const op_log::SharedEngine& engine,
                                            const std::atomic<bool>* stop = nullptr);

// The first-pull orphan sweep, once per device id in this process.
void sweep_orphans_after_first_pull(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view device_id);

// The folder holding the open database file; none when the lock is poisoned, the database is in
// memory, or the path has no parent.
[[nodiscard]] std::optional<std::filesystem::path> database_folder(db::DbHandle& db);

// The process's once-flags of the tick, each kept per device id, so a new identity in the same
// process does its chores again.
enum class OnceFlag { KexBackfill, RecoveryKeyPublished, FirstPullSwept };
[[nodiscard]] bool once_done(OnceFlag flag, std::string_view device_id);
// Sets the flag; true when this call set it (false when it was already set).
bool set_once(OnceFlag flag, std::string_view device_id);

// The back-off of failed ticks.
inline constexpr std::chrono::seconds kMaxBackoff{300};
struct Backoff {
  std::uint64_t last_seconds = 1;  // the last delay computed without a retry-after
  // The delay for a failure: a retry-after capped at 300 s (backoff unchanged), else
  // min(last, 150) * 2 seconds, which becomes the new last.
  std::chrono::milliseconds on_failure(std::optional<std::chrono::milliseconds> retry_after);
  void reset() { last_seconds = 1; }
};

// "device_revoked" anywhere in the text, letter case exact.
[[nodiscard]] bool is_device_revoked(std::string_view message);

// What the loop runs on; tests inject their own clock and sleep.
struct LoopEnv {
  std::function<TickOutcome()> tick;
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  std::function<std::int64_t()> wall_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Stores sync_revoked = '1'; failures are ignored.
  std::function<void()> record_revoked;
};
inline constexpr std::chrono::milliseconds kWaitSlice{250};

struct Cells {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> wake;
  std::shared_ptr<std::atomic<std::int64_t>> due_at_ms;
};

// Runs until stop, or until a revocation. A wake or a due time ends a wait and is cleared then
// (not when a wait begins), so one that arrives during a tick shortens the next wait. During a
// back-off a wake is held until the delay has passed and then runs the tick at once; a due time
// (a local change) ends an exponential back-off and runs the tick, but not a relay's retry-after.
void run_loop(const LoopEnv& env, const SyncCallbacks& callbacks, std::chrono::milliseconds period,
              const Cells& cells);

// The spawn gate: no worker (and no error) unless both key sets are stored. Every start of a
// worker also starts an op-log backfill thread.
[[nodiscard]] Result<std::optional<SyncWorkerHandle>> spawn(const std::shared_ptr<db::DbHandle>& db,
                                                            const op_log::SharedEngine& engine,
                                                            std::chrono::seconds period, SyncCallbacks callbacks);
// The threads of a worker with these keys (the gate's last step).
[[nodiscard]] SyncWorkerHandle start_threads(const std::shared_ptr<db::DbHandle>& db,
                                             const op_log::SharedEngine& engine, std::chrono::seconds period,
                                             SyncCallbacks callbacks, keys::UserKeys user, keys::DeviceKeys device);

// The process-wide pass lock (force pull, flush and the worker's tick share it).
std::mutex& pass_mutex();

}  // namespace velbrin::sync::worker
