// The clock that follows the live database file through an unlock. A launch that could not open
// lodrane.db loads the op-log engine from the empty stand-in; once an unlock makes the file live,
// the engine must resume at or above the file's own stored clock before anything records, or the
// next stamp could fall below the stamps the file already holds.
//
//   account_lock::follow_clock_on_unlock(engine);      // once at start-up, after hlc::load
//   account_lock::raise_clock_to_file(guard.conn());   // by the unlock, right after the swap
#pragma once

#include <memory>

#include "db/sqlite.h"
#include "op_log/engine.h"

namespace velbrin::account_lock {

// Names the process's engine (none: nothing is raised).
void follow_clock_on_unlock(std::shared_ptr<op_log::OpLogEngine> engine);
// Raises the named engine to the stored clock of the connection's file; a failure is logged and
// leaves the clock as it was.
void raise_clock_to_file(const db::Connection& conn);

}  // namespace velbrin::account_lock
