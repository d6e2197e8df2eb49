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

using Emit = std::function<void(const Call&, const char*)>;

// Runs one of the encryption commands with a progress function that keeps each report and
// announces it; the figures stay readable, marked ended, after the command answered.
template <typename Body>
Outcome with_rekey_progress(const Call& call, const Emit& emit, Body&& body) {
  // Clearing the figures first keeps a command that fails before its first report from leaving the
  // previous run's numbers in the status.
  auto& status = rekey_progress_status();
  status.set({});
  // The report is stored before it is announced, so a page that answers the event with
  // rekey_progress finds these figures or newer ones. Running is derived from them: 3 of 10 is
  // stored as running, 10 of 10 as not. The function refers to this call's locals, so the body
  // must not keep it.
  const db::ProgressFn progress = [&](std::int64_t done, std::int64_t total) {
    status.set({done < total, done, total});
    if (emit) emit(call, kRekeyProgressEvent);
  };
  // The result is held until finish has run, so a failed rewrite is marked ended just like a
  // successful one.
  auto r = body(progress);
  status.finish();
  return answer(std::move(r));
}

// The handles and the passphrase are fetched before with_rekey_progress starts, so a call missing
// one of them is answered without touching the kept figures.
Outcome setup_encryption_cmd(Call& call, const Emit& emit) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(passphrase, call.args().text("passphrase"));
  return with_rekey_progress(call, emit, [&](const db::ProgressFn& p) {
    return account_lock::setup_encryption(**db, **engine, *passphrase, p);
  });
}

Outcome change_passphrase_cmd(Call& call, const Emit& emit) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(current, call.args().text("current"));
  VELBRIN_TRY(next, call.args().text("next"));
  return with_rekey_progress(call, emit, [&](const db::ProgressFn& p) {
    return account_lock::change_passphrase(**db, **engine, *current, *next, p);
  });
}

Outcome remove_encryption_cmd(Call& call, const Emit& emit) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(current, call.args().text("current"));
  return with_rekey_progress(call, emit, [&](const db::ProgressFn& p) {
    return account_lock::remove_encryption(**db, **engine, *current, p);
  });
}

Outcome rekey_progress_cmd(Call&) {
  // The three fields answered come from a single read, not from three reads between which a
  // running rewrite could store new figures.
  const auto p = rekey_progress_status().get();
  return answer_value(dispatch::Value{{"running", p.running}, {"done", p.done}, {"total", p.total}});
}

Outcome startup_failure_cmd(Call&) { return answer_value(account_lock::startup_failure()); }

}  // namespace

db::ProgressStatus& rekey_progress_status() {
  // One status for the process, built on the first call; the rewriting commands and the progress
  // command share it through this reference.
  static db::ProgressStatus status;
  return status;
}

void register_security_commands(dispatch::CommandTable& t, SecurityHooks hooks) {
  t.add("lock", Mode::sync, lock_cmd);
  // The hooks are copied into the handlers, because the parameter is gone once registration
  // returns while the table goes on calling them.
  t.add("unlock", Mode::sync, [unlocked = hooks.unlocked, spawn = hooks.spawn_worker](Call& call) -> Outcome {
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
    VELBRIN_TRY(slot, call.state<WorkerSlot>("workerSlot"));
    VELBRIN_TRY(passphrase, call.args().text("passphrase"));
    auto opened = account_lock::unlock(**db, **slot, *passphrase, spawn);
    // Three outcomes reach this line: an error, false and true. Only true runs the hook, before
    // the answer is built; the other two go back unchanged.
    if (opened && *opened && unlocked) unlocked(call);
    return answer(opened);
  });
  t.add("setup_encryption", Mode::sync, [emit = hooks.emit](Call& call) { return setup_encryption_cmd(call, emit); });
  t.add("change_passphrase", Mode::sync, [emit = hooks.emit](Call& call) { return change_passphrase_cmd(call, emit); });
  t.add("remove_encryption", Mode::sync, [emit = hooks.emit](Call& call) { return remove_encryption_cmd(call, emit); });
  t.add("rekey_progress", Mode::async, rekey_progress_cmd);
  t.add("check_encryption_status", Mode::sync, check_encryption_status_cmd);
  t.add("startup_failure", Mode::sync, startup_failure_cmd);
  // Without a data_dir hook the folder stays empty and the deletion is still called, with just the
  // database handle to work on.
  t.add("delete_all_data", Mode::sync, [data_dir = hooks.data_dir](Call& call) -> Outcome {
    // The application handle comes first, then the database.
    std::optional<std::filesystem::path> dir = data_dir ? data_dir(call) : std::nullopt;
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    return answer(account_lock::delete_all_data(**db, dir));
  });
}

}  // namespace velbrin::account_lock
