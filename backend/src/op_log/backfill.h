// The op-log backfill: records one operation with the full current state of every trail, page,
// pin and shared setting that the log does not hold yet, so other devices learn of rows written
// before the log existed (or after a re-arm, for a new relay). Progress lives in op_log_meta:
// backfill_cursor ("lineages" -> "pages" -> "pins" -> "settings" -> "done"), backfill_complete
// ("true" when finished) and backfill_since (the re-arm time, 0 when absent or unreadable).
//
//   op_log::backfill::spawn_backfill_thread(db, engine);   // at start-up and at every worker spawn
//
// Each step holds the database lock for one batch of at most 100 rows (meta reads, selection,
// emissions, meta writes) and the thread pauses 10 ms without any lock between steps. Two threads
// may run at once: every step re-reads the flag, the cursor and the recorded test under the lock,
// so no row is recorded twice and only one of them walks the settings. The threads belong to a
// BackfillThreads (the program's lives as long as the process); destroying it stops each thread
// after its current step and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::op_log::backfill {

inline constexpr std::int64_t kBatchRows = 100;
inline constexpr std::chrono::milliseconds kPause{10};
// A full batch of which no row could be recorded would be selected again at once; after this many
// such batches in a row the run ends (and the next thread start tries again).
inline constexpr int kMaxFruitlessBatches = 3;

struct StepResult {
  std::int64_t handled = 0;   // rows the step selected
  bool complete = false;
  std::int64_t recorded = 0;  // operations actually recorded by the step
};

enum class RunEnd { Complete, Failed, GaveUp, Stopped };

// The owner of backfill threads. Each runs run() to its end; the destructor asks every thread
// still running to stop after its current step and joins it.
class BackfillThreads {
 public:
  BackfillThreads();
  ~BackfillThreads();
  BackfillThreads(const BackfillThreads&) = delete;
  BackfillThreads& operator=(const BackfillThreads&) = delete;

  // Starts one thread running run() (the program stops with "failed to spawn thread" if the
  // system refuses the thread). Threads that have ended are joined here.
  void start(std::shared_ptr<db::DbHandle> db, SharedEngine engine);

 private:
  struct Running;
  std::mutex mu_;
  std::vector<std::unique_ptr<Running>> running_;
};

// Starts one thread on the process's BackfillThreads.
void spawn_backfill_thread(std::shared_ptr<db::DbHandle> db, SharedEngine engine);

// The thread's loop: steps until complete, a failed step (logged "op_log backfill batch failed
// (silent): {}"), kMaxFruitlessBatches fruitless full batches or a stop request; pauses `pause`
// between steps.
RunEnd run(db::DbHandle& db, OpLogEngine& engine, std::chrono::milliseconds pause = kPause,
           std::stop_token stop = {});

// One step under one hold of the database lock.
[[nodiscard]] Result<StepResult> run_batch(db::DbHandle& db, OpLogEngine& engine, std::int64_t limit);

// Table steps on the locked connection; each answers the number of rows it selected and, when
// `recorded` is given, adds the number of operations it recorded.
[[nodiscard]] Result<std::int64_t> backfill_lineages(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                                     std::int64_t* recorded = nullptr);
[[nodiscard]] Result<std::int64_t> backfill_pages(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                                  std::int64_t* recorded = nullptr);
[[nodiscard]] Result<std::int64_t> backfill_pins(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                                 std::int64_t* recorded = nullptr);
// Every shared setting (device-local keys dropped), no limit; answers how many.
[[nodiscard]] Result<std::int64_t> backfill_settings(const db::Connection& conn, OpLogEngine& engine,
                                                     std::int64_t* recorded = nullptr);

// backfill_since as a signed 64-bit decimal; 0 when absent or not such a text.
[[nodiscard]] Result<std::int64_t> read_since(const db::Connection& conn);

}  // namespace velbrin::op_log::backfill
