// The pairing jobs run on the pool: they poll the relay and block their thread while they wait.
// The flush runs there too, so that its network requests never hold up the command thread; it
// still answers null whatever happens.
#include "sync/pairing_commands/register.h"

#include "dispatch/call.h"
#include "dispatch/value.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"
#include "sync/pairing_commands/maintenance.h"
#include "sync/pairing_commands/pairing.h"

namespace velbrin::sync::pairing_commands {

namespace {

using dispatch::answer;
using dispatch::answer_value;
using dispatch::Call;
using dispatch::Mode;
using dispatch::Outcome;

// Fetches what the job needs by string key, then hands over to pair_new_join and wraps its result
// with answer(); the other handlers work the same way, except the flush. The "sessions" state is
// the same entry that pair_new_complete_cmd asks for, so the key and the type have to stay equal
// in both.
Outcome pair_new_join_cmd(Call& call) {
  VELBRIN_TRY(sessions, call.state<PairingSessions>("sessions"));
  VELBRIN_TRY(code, call.args().text("qrPayload"));
  return answer(pair_new_join(*code, **sessions));
}

// Takes the qrPayload text again rather than a handle from the join command, and shares only the
// "sessions" state with it. pollAttempts is read with opt_u32, and what that yields is passed on
// unchanged, so no default is chosen here.
Outcome pair_new_complete_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(sessions, call.state<PairingSessions>("sessions"));
  VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
  VELBRIN_TRY(code, call.args().text("qrPayload"));
  VELBRIN_TRY(label, call.args().text("deviceLabel"));
  VELBRIN_TRY(attempts, call.args().opt_u32("pollAttempts"));
  // db and engine are dereferenced once here but sessions and slot twice. The other handlers pass
  // **db, so this callee takes db one level further out than they do.
  return answer(pair_new_complete(*code, *attempts, **sessions, *db, *engine, **slot));
}

Outcome pair_existing_start_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(ttl, call.args().u32("ttlSeconds"));
  return answer(pair_existing_start(**db, *ttl));
}

// Unlike pollAttempts in pair_new_complete_cmd, the optional count is named "attempts" here;
// callers have to use the name that belongs to the command.
Outcome pair_existing_fetch_sas_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(token, call.args().text("pairToken"));
  VELBRIN_TRY(attempts, call.args().opt_u32("attempts"));
  return answer(pair_existing_fetch_sas(**db, *token, *attempts));
}

Outcome pair_existing_confirm_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(token, call.args().text("pairToken"));
  VELBRIN_TRY(pub, call.args().text("ephemeralPubB64"));
  VELBRIN_TRY(label, call.args().text("newDeviceLabel"));
  return answer(pair_existing_confirm(**db, *token, *pub, *label));
}

// The limit is read with opt_integer, not opt_u32 as in the pairing handlers, so checking its
// range is left to that reader and to sync_error_history.
Outcome sync_error_history_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(limit, call.args().opt_integer("limit"));
  return answer(sync_error_history(**db, *limit));
}

Outcome sync_replay_failed_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_replay_failed(**db));
}

Outcome sync_force_reupload_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_force_reupload(**db));
}

Outcome sync_flush_now_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // Nothing is taken from this call, so the null below says only that the handler got this far,
  // not that anything was uploaded.
  sync_flush_now(**db);
  return answer_value(nullptr);
}

}  // namespace

void register_pairing_commands(dispatch::CommandTable& t) {
  t.add("pair_new_join", Mode::async, pair_new_join_cmd);
  t.add("pair_new_complete", Mode::async, pair_new_complete_cmd);
  t.add("pair_existing_start", Mode::async, pair_existing_start_cmd);
  t.add("pair_existing_fetch_sas", Mode::async, pair_existing_fetch_sas_cmd);
  t.add("pair_existing_confirm", Mode::async, pair_existing_confirm_cmd);
  // These three maintenance rows use Mode::sync, unlike the pairing rows and the flush. The mode
  // is set only in this table, as the handlers do not mention it.
  t.add("sync_error_history", Mode::sync, sync_error_history_cmd);
  t.add("sync_replay_failed", Mode::sync, sync_replay_failed_cmd);
  t.add("sync_force_reupload", Mode::sync, sync_force_reupload_cmd);
  t.add("sync_flush_now", Mode::async, sync_flush_now_cmd);
}

}  // namespace velbrin::sync::pairing_commands
