// The lock, unlock, encryption, start-up failure and delete-all rows; their bodies live in the
// account_lock module. The passphrase arguments go to the bodies and nowhere else: nothing here
// logs or keeps them.
#include "account_lock/register.h"

#include "account_lock/delete_all.h"
#include "account_lock/encryption_commands.h"
#include "account_lock/lock_commands.h"
#include "db/handle.h"
#include "dispatch/value.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::account_lock {

namespace {

using dispatch::Call;
using dispatch::Mode;
using dispatch::Outcome;
using dispatch::answer;
using dispatch::answer_value;

using WorkerSlot = sync::config::WorkerSlot;

Outcome lock_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(account_lock::lock(**db));
}

Outcome check_encryption_status_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(account_lock::check_encryption_status(**db));
}

Outcome setup_encryption_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(passphrase, call.args().text("passphrase"));
  return answer(account_lock::setup_encryption(**db, **engine, *passphrase));
}

Outcome change_passphrase_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(current, call.args().text("current"));
  VELBRIN_TRY(next, call.args().text("next"));
  return answer(account_lock::change_passphrase(**db, **engine, *current, *next));
}

Outcome remove_encryption_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(current, call.args().text("current"));
  return answer(account_lock::remove_encryption(**db, **engine, *current));
}

Outcome startup_failure_cmd(Call&) { return answer_value(account_lock::startup_failure()); }

}  // namespace

void register_security_commands(dispatch::CommandTable& t, SecurityHooks hooks) {
  t.add("lock", Mode::sync, lock_cmd);
  t.add("unlock", Mode::sync, [unlocked = hooks.unlocked, spawn = hooks.spawn_worker](Call& call) -> Outcome {
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
    VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
    VELBRIN_TRY(passphrase, call.args().text("passphrase"));
    auto opened = account_lock::unlock(**db, **slot, *passphrase, spawn);
    if (opened && *opened && unlocked) unlocked(call);
    return answer(opened);
  });
  t.add("setup_encryption", Mode::sync, setup_encryption_cmd);
  t.add("change_passphrase", Mode::sync, change_passphrase_cmd);
  t.add("remove_encryption", Mode::sync, remove_encryption_cmd);
  t.add("check_encryption_status", Mode::sync, check_encryption_status_cmd);
  t.add("startup_failure", Mode::sync, startup_failure_cmd);
  t.add("delete_all_data", Mode::sync, [data_dir = hooks.data_dir](Call& call) -> Outcome {
    // The application handle comes first, then the database.
    std::optional<std::filesystem::path> dir = data_dir ? data_dir(call) : std::nullopt;
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    return answer(account_lock::delete_all_data(**db, dir));
  });
}

}  // namespace velbrin::account_lock
