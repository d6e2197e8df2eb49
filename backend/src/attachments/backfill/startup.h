// The attachment work of every launch, on two threads that the returned owner holds: the object
// thread (re-arm of swept rows, then one upload and one fetch pass when sync is set up) and the
// local-image backfill. Dropping the owner asks both to stop and waits for them, so neither runs
// on into the program's exit.
//
//   auto threads = backfill::spawn_startup_threads(data_dir, db, engine);   // once per process
//   app.state().manage(threads);                                          // joined with the app
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "attachments/records/row.h"
#include "db/handle.h"
#include "op_log/engine.h"

namespace velbrin::attachments::backfill {

class StartupThreads {
 public:
  StartupThreads() = default;
  StartupThreads(const StartupThreads&) = delete;
  StartupThreads& operator=(const StartupThreads&) = delete;
  // Requests stop and joins both threads.
  ~StartupThreads();

 private:
  friend std::shared_ptr<StartupThreads> spawn_startup_threads(DataDir, std::shared_ptr<db::DbHandle>,
                                                               std::shared_ptr<op_log::OpLogEngine>);
  std::jthread objects_;
  std::jthread images_;
};

// Starts both threads the first time it is called in the process; later calls answer null. A
// refusal of the system to make a thread ends the program with "failed to spawn thread".
std::shared_ptr<StartupThreads> spawn_startup_threads(DataDir data_dir, std::shared_ptr<db::DbHandle> db,
                                                      std::shared_ptr<op_log::OpLogEngine> engine);

// The object thread's body. Once `stop` is set it ends within about a quarter of a second, also
// in the middle of a transfer, and begins no further step.
void startup_object_pass(const DataDir& data_dir, db::DbHandle& db, op_log::OpLogEngine& engine,
                         const std::atomic<bool>* stop = nullptr);

}  // namespace velbrin::attachments::backfill
