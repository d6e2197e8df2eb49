/*
 * Reads the stored sync errors, replays failed merges, resets the operation log for a new upload
 * and runs an upload pass on demand. The reset and the flush both take the upload pass mutex first
 * and the database lock second; new code here has to keep that order, or two callers could wait
 * for each other. The flush copies what it needs under the database lock and gives the lock up
 * before the pass starts.
 */
#include "sync/pairing_commands/maintenance.h"

#include <algorithm>
#include <mutex>

#include "logging/log.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/pull/pull.h"
#include "sync/upload/upload.h"

namespace velbrin::sync::pairing_commands {

namespace {
auto log() { return logging::logger("velbrin_lib::commands"); }
}  // namespace

nlohmann::ordered_json SyncErrorEntry::to_json() const {
  nlohmann::ordered_json o;
  o["at_ms"] = at_ms;
  o["kind"] = kind;
  o["message"] = message;
  return o;
}

// The result goes straight into the LIMIT of the query below, so zero and negative requests must
// not get through: 0 and -5 both become 1.
std::int64_t error_history_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kErrorHistoryDefault;
  return std::clamp<std::int64_t>(*limit, 1, kErrorHistoryMax);
}

Result<std::vector<SyncErrorEntry>> sync_error_history(db::DbHandle& db, std::optional<std::int64_t> limit) {
  const std::int64_t n = error_history_limit(limit);
  auto g = db.lock();
  if (!g) return fail(g.error());
  // A column that cannot be read as its expected type is reported as an error, not replaced by a
  // default. Rows with the same time have no fixed order among themselves.
  return g->conn().query_map(
      "SELECT error_at_ms, error_kind, error_message FROM sync_error_history ORDER BY error_at_ms DESC LIMIT ?", {n},
      [](const db::Row& r) -> Result<SyncErrorEntry> {
        auto at = r.integer(0);
        if (!at) return fail(at.error());
        auto kind = r.text(1);
        if (!kind) return fail(kind.error());
        auto message = r.text(2);
        if (!message) return fail(message.error());
        return SyncErrorEntry{*at, std::move(*kind), std::move(*message)};
      });
}

// The database lock is held for the whole replay.
Result<std::uint64_t> sync_replay_failed(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  return pull::replay_failed_merges(g->conn());
}

Result<void> sync_force_reupload(db::DbHandle& db) {
  // Not while a pass runs: it would move the cursor on again after it was set back.
  std::lock_guard pass(upload::pass_mutex());
  auto g = db.lock();
  if (!g) return fail(g.error());
  const auto& conn = g->conn();
  // Ciphertext and sequence number go together with the state, so that the row looks like one that
  // was never sent. Rows in other states keep theirs.
  if (auto r = conn.execute(
          "UPDATE op_log SET ciphertext = NULL, state = 'local_only', user_seq = NULL WHERE state IN ('committed', "
          "'pending_upload');");
      !r)
    return fail(r.error());
  if (auto r = conn.execute("UPDATE sync_state SET last_seen_user_seq = 0;"); !r) return fail(r.error());
  if (auto r = conn.execute("DELETE FROM op_log_meta WHERE key = 'backfill_complete';"); !r) return fail(r.error());
  // Rows parked because they could not be sealed get another chance with the rest.
  if (auto r = upload::clear_parked(conn); !r) return fail(r.error());
  return {};
}

void sync_flush_now(db::DbHandle& db) {
  // Not at the same time as a tick or a forced pull: both seal and post the same rows.
  std::lock_guard pass(upload::pass_mutex());
  // Filled inside the locked block below and declared outside it, because the upload pass uses
  // them after the lock is gone.
  std::optional<config::SyncConfig> cfg;
  std::optional<keys::UserKeys> user;
  std::optional<keys::DeviceKeys> device;
  {
    auto g = db.lock();
    if (!g) {
      log()->warn("sync_flush_now: db mutex poisoned: {}", g.error().message);
      return;
    }
    auto loaded = config::load(g->conn());
    if (!loaded) {
      log()->warn("sync_flush_now: config load failed: {}", loaded.error().message);
      return;
    }
    // Sync that is not active is a normal state, so this returns without a log line, as do missing
    // keys further down.
    if (!loaded->is_active()) return;
    cfg = std::move(*loaded);
    auto u = keys::load_user_keys(g->conn());
    if (!u) {
      log()->warn("sync_flush_now: user keys load failed: {}", u.error().message);
      return;
    }
    auto d = keys::load_device_keys(g->conn());
    if (!d) {
      log()->warn("sync_flush_now: device keys load failed: {}", d.error().message);
      return;
    }
    if (!*u || !*d) return;
    user = std::move(**u);
    device = std::move(**d);
  }
  // The pass is given the handle, not a connection, and this function no longer holds the database
  // lock here.
  auto stats = upload::run_pass(db, *cfg, *user, *device);
  if (!stats) {
    log()->warn("sync_flush_now: upload pass failed: {}", stats.error().text());
    return;
  }
  if (stats->posted > 0 || stats->uploaded > 0)
    log()->info("sync_flush_now: posted={} uploaded={} acked={}", stats->posted, stats->uploaded, stats->acked);
}

}  // namespace velbrin::sync::pairing_commands
