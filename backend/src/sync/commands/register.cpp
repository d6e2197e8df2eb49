// The phrase and the e-mail password are secrets: the copies read from the arguments are wiped
// when they go, and none of them reaches a log line or an error text.
#include "sync/commands/register.h"

#include "db/handle.h"
#include "dispatch/call.h"
#include "dispatch/value.h"
#include "op_log/engine.h"
#include "sync/commands/devices.h"
#include "sync/commands/setup.h"
#include "sync/commands/state.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/worker_slot.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::commands {

namespace {

using dispatch::answer;
using dispatch::Call;
using dispatch::Mode;
using dispatch::Outcome;

// Moves the argument into a SecretString at once, so the command functions hold a secret only in
// that wrapper and wipe it on every way out, early returns included.
Result<primitives::SecretString> secret_arg(const Call& call, std::string_view key) {
  auto v = call.args().text(key);
  if (!v) return fail(v.error());
  return primitives::SecretString(std::move(*v));
}

// State and arguments are fetched one by one, and the first that fails ends the command before
// sync_setup has started. *db and *engine pass on the handles that the call state gave, while
// **slot passes the object behind its handle.
Outcome sync_setup_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
  VELBRIN_TRY(phrase, secret_arg(call, "phrase"));
  VELBRIN_TRY(relay, call.args().text("relayUrl"));
  return answer(sync_setup(*db, *engine, **slot, phrase->str(), *relay));
}

// Takes a token where the phrase commands take a phrase, and reads no relay URL argument. Neither
// the engine nor the worker slot is fetched, so this command doesn't depend on them being
// registered.
Outcome sync_enroll_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(token, secret_arg(call, "enrollmentToken"));
  VELBRIN_TRY(label, call.args().text("deviceLabel"));
  return answer(sync_enroll(**db, token->str(), *label));
}

// Builds one command body for three table rows that differ only in the mode. The lambda captures
// mode by value because it runs long after this function has returned; a reference to the
// parameter would dangle by then.
dispatch::Wrapper phrase_enroll_cmd(EnrollMode mode) {
  return [mode](Call& call) -> Outcome {
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
    VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
    VELBRIN_TRY(phrase, secret_arg(call, "phrase"));
    VELBRIN_TRY(relay, call.args().text("relayUrl"));
    VELBRIN_TRY(label, call.args().text("deviceLabel"));
    return answer(phrase_enroll(*db, *engine, **slot, {phrase->str(), *relay, *label}, mode));
  };
}

// Asks for no shared state at all, so it can answer before a database, keys or an enrolment exist.
Outcome sync_relay_health_cmd(Call& call) {
  VELBRIN_TRY(relay, call.args().text("relayUrl"));
  return answer(sync_relay_health(*relay));
}

Outcome sync_quota_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_quota(**db));
}

// Hands a vector of DeviceView to answer, where the quota command hands over finished JSON; the
// keys of each entry are set in DeviceView::to_json.
Outcome sync_list_devices_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_list_devices(**db));
}

// The target is passed on as text, and sync_revoke_device compares it with this device's own id in
// text form to decide whether a key rotation follows.
Outcome sync_revoke_device_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(target, call.args().text("targetDeviceId"));
  return answer(sync_revoke_device(**db, *target));
}

// After a deletion the worker goes too: the slot is emptied and the worker stopped outside the
// slot's lock. A failed deletion leaves the worker as it was.
Outcome sync_delete_account_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // The slot is fetched before the deletion on purpose of order: if it is missing, the command
  // ends while the account still exists, not after the relay has removed it.
  VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
  if (auto r = sync_delete_account(**db); !r) return fail(r.error());
  return answer(stop_worker(**slot));
}

Outcome sync_set_account_email_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(email, call.args().text("email"));
  // sync_set_account_email takes a string_view, so the wrapper has to stay alive in this scope
  // until the call returns; a view of a temporary would point at wiped memory.
  VELBRIN_TRY(password, secret_arg(call, "password"));
  return answer(sync_set_account_email(**db, *email, password->str()));
}

Outcome sync_account_email_status_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_account_email_status(**db));
}

// Needs the engine besides the database, and both go on as handles, not as references to the
// objects behind them.
Outcome sync_force_pull_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  return answer(sync_force_pull(*db, *engine));
}

Outcome sync_status_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(sync_status(**db));
}

// Fixes the flag when the table is filled, so pause (false) and resume (true) need no argument
// from the caller. It is captured by value for the same reason as the mode in phrase_enroll_cmd.
dispatch::Wrapper set_enabled_cmd(bool enabled) {
  return [enabled](Call& call) -> Outcome {
    VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
    return answer(sync_set_enabled(**db, enabled));
  };
}

// Reaches the same sync_set_enabled as pause and resume, but reads the flag from the call; a
// missing or unreadable "enabled" ends the command without changing anything.
Outcome sync_set_enabled_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(enabled, call.args().boolean("enabled"));
  return answer(sync_set_enabled(**db, *enabled));
}

Outcome sync_set_relay_url_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(url, call.args().text("url"));
  return answer(sync_set_relay_url(**db, *url));
}

Outcome sync_reset_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
  return answer(sync_reset(*db, *engine, **slot));
}

// The argument here is called "newUrl", while sync_set_relay_url reads "url" and the enrolment
// commands read "relayUrl". Callers depend on these exact keys.
Outcome sync_switch_relay_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(slot, call.state<config::WorkerSlot>("workerSlot"));
  VELBRIN_TRY(engine, call.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(url, call.args().text("newUrl"));
  return answer(sync_switch_relay(*db, *engine, **slot, *url));
}

}  // namespace

// The text names are what callers use, and they needn't match a function: sync_init,
// sync_self_enroll and sync_recover are one wrapper with different modes. A row that waits for the
// relay belongs under Mode::async; under Mode::sync it would hold up the command thread for the
// whole call, which for the health check can be 5 seconds.
void register_sync_setup_commands(dispatch::CommandTable& t) {
  t.add("sync_setup", Mode::async, sync_setup_cmd);
  t.add("sync_enroll", Mode::async, sync_enroll_cmd);
  t.add("sync_self_enroll", Mode::async, phrase_enroll_cmd(EnrollMode::SelfEnroll));
  t.add("sync_init", Mode::async, phrase_enroll_cmd(EnrollMode::Init));
  t.add("sync_recover", Mode::async, phrase_enroll_cmd(EnrollMode::Recover));
  t.add("sync_relay_health", Mode::async, sync_relay_health_cmd);
  t.add("sync_quota", Mode::async, sync_quota_cmd);
  t.add("sync_list_devices", Mode::async, sync_list_devices_cmd);
  t.add("sync_revoke_device", Mode::async, sync_revoke_device_cmd);
  t.add("sync_delete_account", Mode::async, sync_delete_account_cmd);
  t.add("sync_set_account_email", Mode::async, sync_set_account_email_cmd);
  t.add("sync_account_email_status", Mode::async, sync_account_email_status_cmd);
  t.add("sync_force_pull", Mode::async, sync_force_pull_cmd);
  t.add("sync_status", Mode::sync, sync_status_cmd);
  t.add("sync_pause", Mode::sync, set_enabled_cmd(false));
  t.add("sync_resume", Mode::sync, set_enabled_cmd(true));
  t.add("sync_set_enabled", Mode::sync, sync_set_enabled_cmd);
  t.add("sync_set_relay_url", Mode::sync, sync_set_relay_url_cmd);
  t.add("sync_reset", Mode::sync, sync_reset_cmd);
  t.add("sync_switch_relay", Mode::sync, sync_switch_relay_cmd);
}

}  // namespace velbrin::sync::commands
