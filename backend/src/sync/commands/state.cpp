/*
 * Reads and changes the device's local sync set-up. The status and the small setters work in one
 * stretch under the database lock; the forced pull takes the pass lock first, then the database
 * lock, and runs its tick after giving the database lock back. The reset and the relay switch
 * share a helper that stops the worker, holds the passes around the write and starts a worker
 * again only when the write failed.
 */
#include "sync/commands/state.h"

#include "sync/commands/reset.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/setting_i64.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/upload/upload.h"
#include "sync/worker/worker.h"
#include "text/white_space.h"

namespace velbrin::sync::commands {

namespace {

// Leaves an existing row untouched. The updates below run it first because an UPDATE that matches
// no row succeeds without changing anything, and the new value would be lost.
constexpr std::string_view kEnsureRow = "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";

}  // namespace

dispatch::Value SyncStatus::to_json() const {
  dispatch::Value v = dispatch::Value::object();
  v["relay_url"] = dispatch::to_value(relay_url);
  v["user_id"] = dispatch::to_value(user_id);
  v["device_id"] = dispatch::to_value(device_id);
  v["enabled"] = enabled;
  v["configured"] = configured;
  v["last_seen_user_seq"] = last_seen_user_seq;
  v["last_sync_at_ms"] = dispatch::to_value(last_sync_at_ms);
  v["last_error"] = dispatch::to_value(last_error);
  v["keys_at_rest_unprotected"] = keys_at_rest_unprotected;
  v["revoked"] = revoked;
  v["parked_count"] = parked_count;
  v["parked_reason"] = dispatch::to_value(parked_reason);
  return v;
}

Result<SyncStatus> sync_status(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  const auto& conn = g->conn();
  auto cfg = config::load(conn);
  if (!cfg) return fail(cfg.error());
  SyncStatus s;
  s.relay_url = cfg->relay_url;
  s.user_id = cfg->user_id;
  s.device_id = cfg->device_id;
  s.enabled = cfg->enabled;
  s.last_seen_user_seq = cfg->last_seen_user_seq;
  s.last_sync_at_ms = cfg->last_sync_at_ms;
  s.last_error = cfg->last_error;
  auto user = keys::load_user_keys(conn);
  if (!user) return fail(user.error());
  // Being configured takes both key sets: without user keys the device keys are not even loaded,
  // and the flag keeps its default of false.
  if (*user) {
    auto device = keys::load_device_keys(conn);
    if (!device) return fail(device.error());
    s.configured = device->has_value();
  }
  if (s.configured) s.keys_at_rest_unprotected = keys::user_keys_in_database(conn);
  // A missing, unreadable or non-numeric setting gives nullopt, which differs from 1, so the
  // device then counts as not revoked. A stored "0" gives false, a stored "1" gives true.
  s.revoked = config::read_setting_i64(conn, "sync_revoked") == std::optional<std::int64_t>(1);
  auto parked = upload::parked_rows(conn);
  if (!parked) return fail(parked.error());
  if (*parked) {
    s.parked_count = (*parked)->count;
    s.parked_reason = (*parked)->first_reason;
  }
  return s;
}

Result<SyncStatus> sync_force_pull(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine) {
  // The pass lock first: a pass in flight would otherwise move the cursor on again after it was
  // set back, and the pull would not start from the beginning.
  std::unique_lock pass(worker::pass_mutex());
  std::optional<keys::UserKeys> user;
  std::optional<keys::DeviceKeys> device;
  {
    auto g = db->lock();
    if (!g) return fail(g.error());
    if (auto r = g->conn().execute(kEnsureRow); !r) return fail(r.error());
    if (auto r = g->conn().execute("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {std::int64_t{0}}); !r)
      return fail(r.error());
    auto u = keys::load_user_keys(g->conn());
    if (!u) return fail(u.error());
    auto d = keys::load_device_keys(g->conn());
    if (!d) return fail(d.error());
    user = std::move(*u);
    device = std::move(*d);
  }
  // The tick uses the keys moved out above and runs after the database lock is released. Its
  // result is dropped: a failed pull does not fail the command, and the caller gets the status
  // read afterwards.
  if (user && device) (void)worker::tick_holding_pass(db, *user, *device, engine);
  pass.unlock();
  return sync_status(*db);
}

Result<void> sync_set_enabled(db::DbHandle& db, bool enabled) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  if (auto r = g->conn().execute(kEnsureRow); !r) return fail(r.error());
  if (auto r = g->conn().execute("UPDATE sync_state SET enabled = ? WHERE id = 1", {std::int64_t{enabled ? 1 : 0}}); !r)
    return fail(r.error());
  return {};
}

Result<void> sync_set_relay_url(db::DbHandle& db, std::string_view url) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  return config::set_relay_url(g->conn(), url);
}

namespace {

// `write` runs with the worker stopped and the passes held. A write that fails leaves the set-up
// it had before, mostly or whole, so a fresh worker takes it up again, as the stopped one did.
template <typename F>
Result<void> with_passes_held(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                              config::WorkerSlot& slot, F&& write) {
  auto held = hold_passes(slot);
  if (!held) return fail(held.error());
  Result<void> written = write();
  held->unlock();
  // The result of the restart is dropped so that the error of the write is the one reported.
  if (!written) {
    (void)restart_worker(db, engine, slot);
    return fail(written.error());
  }
  return {};
}

}  // namespace

Result<void> sync_reset(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                        config::WorkerSlot& slot) {
  // The database lock is taken inside clear_sync_state, so the order stays pass lock first, then
  // database lock, as in sync_force_pull.
  return with_passes_held(db, engine, slot, [&] { return clear_sync_state(*db); });
}

Result<void> sync_switch_relay(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                               config::WorkerSlot& slot, std::string_view new_url) {
  // Checked here, ahead of the worker stop, so a bad address leaves the running worker alone. The
  // untrimmed text is passed on because switch_relay_locally trims it itself.
  if (auto v = config::validate_relay_url(text::trim(new_url)); !v) return fail(v.error());
  return with_passes_held(db, engine, slot, [&] { return switch_relay_locally(*db, new_url); });
}

}  // namespace velbrin::sync::commands
