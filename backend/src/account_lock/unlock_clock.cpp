/*
 * Keeps the engine named at start-up in a mutex-guarded slot and, when an unlock asks for it,
 * raises that engine's clock to the one stored in the file.
 */
#include "account_lock/unlock_clock.h"

#include <mutex>

#include "logging/log.h"
#include "op_log/hlc.h"

namespace velbrin::account_lock {

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<op_log::OpLogEngine> engine;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void follow_clock_on_unlock(std::shared_ptr<op_log::OpLogEngine> engine) {
  std::lock_guard lk(slot().mu);
  slot().engine = std::move(engine);
}

void raise_clock_to_file(const db::Connection& conn) {
  // The pointer is copied under the lock and used after it, so the engine stays alive while the
  // database is read with the slot free.
  std::shared_ptr<op_log::OpLogEngine> engine;
  {
    std::lock_guard lk(slot().mu);
    engine = slot().engine;
  }
  if (!engine) return;
  if (auto r = hlc::raise_to_stored(*engine, conn); !r)
    logging::logger("velbrin_lib::account_lock")->warn("unlock: could not read the file's clock: {}", r.error().message);
}

}  // namespace velbrin::account_lock
