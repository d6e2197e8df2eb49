/*
 * Runs one sync tick as a fixed series of steps: load the configuration, publish and adopt keys,
 * replay failed merges, upload, pull, follow the account lock, fetch attachments and perhaps
 * publish a snapshot. The database lock is taken in short scopes, and the configuration is copied
 * out so that relay calls can run without it. Many failures are only logged; a failed upload or
 * pull pass is also recorded and kept in pending, which becomes the tick's result. The once-flags
 * live in process memory, and a set stop flag ends the tick as skipped at several points.
 */
#include <array>
#include <set>

#include "account_lock/follow.h"
#include "commands/page_delete.h"
#include "crypto/key_store.h"
#include "encoding/base64.h"
#include "logging/log.h"
#include "op_log/compaction.h"
#include "sync/config/sync_config.h"
#include "sync/epoch_keys.h"
#include "sync/upload/upload.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/worker/steps.h"
#include "sync/worker/worker.h"
#include "time/time.h"

namespace velbrin::sync::worker {
namespace {

auto log() { return logging::logger("velbrin_lib::sync::worker"); }

std::mutex g_once_mu;
// One set of device ids per OnceFlag, indexed by the flag's numeric value, so a new flag beyond
// index 2 needs a larger array. The sets start empty in each process, and g_once_mu guards them.
std::array<std::set<std::string, std::less<>>, 3> g_once;

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t wall_ms() { return std::max<std::int64_t>(0, time::now_ms()); }

// The two log lines are format strings checked only at run time, so each must have a single
// placeholder for the error message. The lock is released on return, and the caller works on its
// own copy.
std::optional<config::SyncConfig> load_config(db::DbHandle& db, std::string_view poisoned_line,
                                              std::string_view failed_line) {
  auto g = db.lock();
  if (!g) {
    log()->warn(fmt::runtime(poisoned_line), g.error().message);
    return std::nullopt;
  }
  auto cfg = config::load(g->conn());
  if (!cfg) {
    log()->warn(fmt::runtime(failed_line), cfg.error().message);
    return std::nullopt;
  }
  return std::move(*cfg);
}

// Best effort: the tick already carries the failure in pending, so a lock or write that fails here
// is ignored.
void record_failure(db::DbHandle& db, const std::string& text) {
  auto g = db.lock();
  if (!g) return;
  (void)config::mark_sync_error(g->conn(), text);
}

struct Pending {
  std::string message;
  std::optional<std::chrono::milliseconds> retry_after;
};

Pending pending_from(const upload::SyncPassError& e) {
  Pending p{e.text(), std::nullopt};
  // The delay arrives in whole seconds and is stored in milliseconds, so 7 becomes 7000.
  if (auto s = e.retry_after()) p.retry_after = std::chrono::seconds(*s);
  return p;
}

}  // namespace

bool once_done(OnceFlag flag, std::string_view device_id) {
  std::lock_guard lk(g_once_mu);
  return g_once[static_cast<std::size_t>(flag)].contains(device_id);
}

// Returns true only for the call that adds the device, so testing and setting are one step under
// the mutex.
bool set_once(OnceFlag flag, std::string_view device_id) {
  std::lock_guard lk(g_once_mu);
  return g_once[static_cast<std::size_t>(flag)].emplace(device_id).second;
}

// Gives no folder when the lock fails, the path is empty, or the path is a bare file name without
// a parent. The attachment steps are then skipped without an error.
std::optional<std::filesystem::path> database_folder(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return std::nullopt;
  std::string path = g->conn().path();
  if (path.empty()) return std::nullopt;
  std::filesystem::path p(path);
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

void sweep_orphans_after_first_pull(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view device_id) {
  // The flag is set before the sweep runs, so a sweep that fails is logged and not tried again in
  // this process.
  if (!set_once(OnceFlag::FirstPullSwept, device_id)) return;
  auto removed = commands::sweep_orphan_pages(db, engine);
  if (!removed)
    log()->warn("sync tick: first-pull orphan sweep failed: {}", removed.error().message);
  else if (*removed >= 1)
    log()->info("sync tick: first-pull orphan sweep removed {} page(s)", *removed);
}

// Holds the pass mutex for the whole tick. A caller that already holds it must call
// tick_holding_pass, or it would try to lock it twice.
TickOutcome tick(const std::shared_ptr<db::DbHandle>& dbp, const keys::UserKeys& user, const keys::DeviceKeys& device,
                 const op_log::SharedEngine& engine, const std::atomic<bool>* stop) {
  std::lock_guard pass(pass_mutex());
  return tick_holding_pass(dbp, user, device, engine, stop);
}

TickOutcome tick_holding_pass(const std::shared_ptr<db::DbHandle>& dbp, const keys::UserKeys& user,
                              const keys::DeviceKeys& device, const op_log::SharedEngine& engine,
                              const std::atomic<bool>* stop) {
  db::DbHandle& db = *dbp;
  // Once the worker is asked to stop, nothing more is written or recorded for this tick.
  auto stopping = [stop] { return stop && stop->load(); };

  // 1-2. Configuration and gate.
  config::SyncConfig cfg;
  {
    auto g = db.lock();
    if (!g) {
      log()->warn("sync tick: db mutex poisoned: {}", g.error().message);
      return TickSkipped{};
    }
    auto c = config::load(g->conn());
    if (!c) {
      log()->warn("sync tick: config load failed: {}", c.error().message);
      return TickSkipped{};
    }
    cfg = std::move(*c);
  }
  if (!cfg.is_active()) return TickSkipped{};
  const std::string relay = *cfg.relay_url;
  const std::string uid = *cfg.user_id;
  const std::string did = device.device_id.to_string();

  // 3. Device key-exchange backfill.
  if (!once_done(OnceFlag::KexBackfill, did)) {
    // The flag is set only after the relay call succeeds, so a failure here is tried again on the
    // next tick.
    auto r = wire::devices::backfill_device_kex(relay, device, uid);
    if (r)
      set_once(OnceFlag::KexBackfill, did);
    else
      log()->warn("sync tick: device kex backfill deferred: {}", wire::display_wire_error(r.error()));
  }

  // 4. Recovery key publication.
  if (!once_done(OnceFlag::RecoveryKeyPublished, did)) {
    // Two variables keep three outcomes apart: a failed derivation is retried next tick, a
    // derivation without a key sets the flag at once, and a key is sent to the relay after the
    // lock is released.
    std::optional<std::string> encoded;
    bool derived = false;
    {
      auto g = db.lock();
      if (!g) {
        log()->warn("sync tick: recovery key derive failed: {}", "db mutex poisoned: " + g.error().message);
      } else if (auto pub = epoch::recovery_kex_public_from_phrase(g->conn()); !pub) {
        log()->warn("sync tick: recovery key derive failed: {}", pub.error().message);
      } else {
        derived = true;
        if (*pub) encoded = encoding::base64_encode(std::span<const std::uint8_t>(**pub));
      }
    }
    if (derived && !encoded) {
      set_once(OnceFlag::RecoveryKeyPublished, did);
    } else if (encoded) {
      if (auto r = wire::epochs::put_recovery_key(relay, device, uid, *encoded); r)
        set_once(OnceFlag::RecoveryKeyPublished, did);
      else
        log()->warn("sync tick: recovery key publish deferred: {}", wire::display_wire_error(r.error()));
    }
  }

  // 5. Epoch adoption.
  {
    wire::epochs::RelayEpochs epochs(relay, uid, device);
    auto n = rotation::adopt_epoch_keys(db, device, epochs);
    if (!n)
      log()->warn("sync tick: epoch key fetch deferred: {}", n.error().message);
    else if (*n > 0)
      log()->info("sync tick: adopted {} new epoch key(s)", *n);
    // Runs even when the adoption above failed, and its own failure does not stop the tick either.
    if (auto rot = rotation::retry_pending_rotation(db, device, epochs); !rot) log()->warn("sync tick: pending key rotation failed again: {}", rot.error().message);
  }

  TickSummary summary;
  std::optional<Pending> pending;

  // 6. Failed-merge replay.
  const std::int64_t tick_started_ms = wall_ms();
  {
    auto g = db.lock();
    if (!g) {
      log()->warn("sync tick: db mutex poisoned during replay: {}", g.error().message);
      return TickSkipped{};
    }
    auto cured = steps::replay_failed_merges(g->conn());
    if (!cured) {
      log()->warn("sync replay: {}", cured.error().message);
    } else if (*cured > 0) {
      log()->info("sync replay: recovered {} previously-failed merge(s)", *cured);
      summary.changes = *cured;
      summary.activity = true;
    }
  }

  // 7. Attachment object upload.
  if (auto waiting = steps::pending_object_upload(db, wall_ms()); !waiting) {
    log()->warn("sync tick: pending_object_upload check failed: {}", waiting.error().message);
  } else if (*waiting) {
    if (auto folder = database_folder(db)) {
      auto n = steps::upload_objects(db, *folder, cfg, device, user, *engine, stop);
      if (!n) {
        log()->warn("sync tick: object upload failed: {}", n.error().message);
      } else if (*n > 0) {
        log()->info("sync tick: uploaded {} attachment object(s)", *n);
        summary.activity = true;
      }
    }
  }

  // 8. Upload pass.
  bool upload_ok = false;
  if (stopping()) return TickSkipped{};
  if (auto up = upload::run_pass(db, cfg, user, device, stop); up) {
    upload_ok = true;
    if (up->posted != 0) {
      summary.activity = true;
      log()->info("sync upload: batches={} posted={} uploaded={} acked={}", up->batches, up->posted, up->uploaded,
                  up->acked);
    }
  } else {
    // A failed upload does not end the tick: the error waits in pending while the pull still runs,
    // and finish returns it.
    pending = pending_from(up.error());
    log()->warn("sync upload tick failed: {}", pending->message);
    record_failure(db, pending->message);
  }

  auto finish = [&]() -> TickOutcome {
    // The saves acknowledged in this tick leave the older saves of their fields without a use:
    // those are compacted, in short holds of the lock, unless the worker is stopping.
    if (!stopping()) {
      if (auto c = op_log::compaction::run(db, {}, stopping); !c)
        log()->warn("sync tick: op-log compaction failed: {}", c.error().message);
    }
    // A pending error takes the place of the summary, so changes counted in the same tick are not
    // reported with it.
    if (pending) return TickError{pending->message, pending->retry_after};
    return summary;
  };

  if (stopping()) return TickSkipped{};

  // 9. Configuration reload.
  auto reloaded = load_config(db, "sync tick: post-upload config reload mutex: {}",
                              "sync tick: post-upload config reload failed: {}");
  // Without a fresh configuration the remaining steps are skipped, but a failed upload is still
  // reported through finish.
  if (!reloaded) return finish();

  // 10. Pull pass.
  bool pull_ok = false;
  auto pulled = steps::pull(db, *reloaded, user, device, *engine, stop);
  // Checked before the result is looked at, so a pull cut short by the stop is recorded neither as
  // a success nor as an error.
  if (stopping()) return TickSkipped{};
  if (pulled) {
    pull_ok = true;
    sweep_orphans_after_first_pull(db, *engine, did);
    // The test is on fetched, not received: five fetched and none received add no changes but
    // still count as activity.
    if (pulled->fetched != 0) {
      summary.changes += pulled->received;
      summary.activity = true;
      log()->info("sync pull: batches={} fetched={} received={} dup_skip={} decrypt_skip={}", pulled->batches,
                  pulled->fetched, pulled->received, pulled->dup_skip, pulled->decrypt_skip);
    }
    // Success needs both passes, and it is stamped with the time taken before the upload, not the
    // time at which the pull ended.
    if (upload_ok) {
      auto g = db.lock();
      if (g) {
        (void)config::record_sync_success(g->conn(), tick_started_ms);
        // Parked rows stay visible after a success.
        if (auto parked = upload::parked_summary(g->conn()); parked && *parked)
          (void)g->conn().execute("UPDATE sync_state SET last_error = ? WHERE id = 1", {**parked});
      }
    }
    // A failure of the second upload pass below is only logged; it changes neither pending nor
    // upload_ok.
    if (pulled->bootstrapped) {
      summary.changes += 1;
      // A start from a snapshot may have recorded the removal of blank pages that other devices
      // hold: those go up in this tick, so the other devices drop them as soon as they pull.
      if (auto again = upload::run_pass(db, *reloaded, user, device, stop); !again)
        log()->warn("sync upload tick failed: {}", again.error().text());
    }
  } else {
    // This replaces an earlier upload error together with its delay: if the upload asked for 7
    // seconds and the pull fails without a delay, the tick reports the pull's text and no delay.
    pending = pending_from(pulled.error());
    log()->warn("sync pull tick failed: {}", pending->message);
    record_failure(db, pending->message);
  }

  // 11. Account lock.
  {
    static const crypto::SystemKeyStore key_store;
    auto acted = account_lock::follow_account_lock(db, *engine, key_store);
    if (!acted) {
      // Following the lock is tried after a failed pull as well, and an error here leaves the
      // tick's result unchanged.
      log()->warn("account lock: could not follow the account's lock: {}", acted.error().message);
    } else if (*acted) {
      log()->info("account lock: {}", account_lock::describe(**acted));
      summary.changes += 1;
    }
  }

  // 12. Attachment object fetch.
  if (auto missing = steps::pending_object_fetch(db); !missing) {
    log()->warn("sync tick: pending_object_fetch check failed: {}", missing.error().message);
  } else if (*missing) {
    // Uses the reloaded configuration, which may differ from the one checked at the start, so both
    // optionals are tested again.
    if (auto folder = database_folder(db); folder && reloaded->relay_url && reloaded->user_id) {
      auto n = steps::fetch_objects(db, *folder, *reloaded, device, user, stop);
      if (!n) {
        log()->warn("sync tick: object fetch failed: {}", n.error().message);
      } else if (*n > 0) {
        log()->info("sync tick: fetched {} referenced attachment(s)", *n);
        summary.activity = true;
      }
    }
  }

  // 13. Snapshot publication.
  if (upload_ok && pull_ok && !summary.activity) {
    if (auto third = load_config(db, "sync tick: pre-publish config reload mutex: {}",
                                 "sync tick: pre-publish config reload failed: {}")) {
      auto published = steps::publish_snapshot(db, *third, user, device);
      if (!published)
        log()->warn("sync tick: snapshot publish failed: {}", published.error().message);
      else if (*published)
        log()->info("sync tick: snapshot published");
    }
  }

  return finish();
}

}  // namespace velbrin::sync::worker
