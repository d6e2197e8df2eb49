/*
 * Turns a recovery phrase into a stored sync identity and registers the device at the relay. The
 * phrase paths check their input first, then stop the worker and hold the passes, write through
 * one shared savepoint helper and start a worker again even when the write failed. The token path
 * uses the identity already stored: it reads the keys under the database lock, calls the relay
 * without it, and takes it again to record the ids.
 */
#include "sync/commands/setup.h"

#include <utility>

#include "logging/log.h"
#include "sync/commands/reset.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/rotation.h"
#include "sync/snapshot/snapshot.h"
#include "sync/wire/enroll.h"
#include "sync/wire/epochs.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::sync::commands {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("velbrin_lib::commands"); }

Result<primitives::Mnemonic> parse_phrase(std::string_view phrase) {
  auto m = primitives::Mnemonic::parse(text::trim(phrase));
  if (!m) return fail("invalid bip39 phrase: " + m.error().message);
  return m;
}

// The new identity in one savepoint: user keys and phrase, device keys, relay URL, and the
// op-log reset when it replaces another account's keys.
Result<void> store_identity(const db::Connection& conn, const primitives::Mnemonic& mnemonic,
                            const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view relay_url) {
  return db::with_savepoint(conn, "sync_identity", [&]() -> Result<void> {
    // The comparison has to come before the new keys are written: afterwards the stored and the
    // incoming keys would be the same, and a change of account would go unnoticed.
    auto changed = identity_changed(conn, user);
    if (!changed) return fail(changed.error());
    if (auto r = keys::store_user_keys_from_phrase(conn, mnemonic); !r) return fail(r.error());
    if (auto r = keys::store_device_keys(conn, device); !r) return fail(r.error());
    if (auto r = config::set_relay_url(conn, relay_url); !r) return fail(r.error());
    if (*changed) return reset_for_identity_change(conn);
    return {};
  });
}

}  // namespace

Result<void> sync_setup(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                        config::WorkerSlot& slot, std::string_view phrase, std::string_view relay_url) {
  // Phrase and address are checked before the worker is stopped, so bad input returns with the old
  // worker still running and nothing written.
  auto mnemonic = parse_phrase(phrase);
  if (!mnemonic) return fail(mnemonic.error());
  if (auto v = config::validate_relay_url(relay_url); !v) return fail(v.error());
  const auto user = keys::derive_user_keys(*mnemonic);
  const auto device = keys::generate_device_identity();
  // The old worker goes before the new identity is written: a tick of it afterwards would seal
  // the unsent rows under the old account's keys, and nothing seals a sealed row again.
  auto held = hold_passes(slot);
  if (!held) return fail(held.error());
  // The result is kept instead of returned, because the worker is already stopped: a failed write
  // must still reach the restart below. The lambda also ends the database lock before that
  // restart, as restart_worker requires.
  Result<void> stored = [&]() -> Result<void> {
    auto g = db->lock();
    if (!g) return fail(g.error());
    return store_identity(g->conn(), *mnemonic, user, device, relay_url);
  }();
  if (stored) identity_point("identity_stored");
  held->unlock();
  auto restarted = restart_worker(db, engine, slot);
  if (!stored) return fail(stored.error());
  return restarted;
}

Result<EnrollResult> sync_enroll(db::DbHandle& db, std::string_view token, std::string_view label) {
  // Keys and address are moved out of the locked block so that the relay request below runs
  // without the database lock, which other commands and the worker would otherwise wait for during
  // the network call.
  std::optional<keys::UserKeys> user;
  std::optional<keys::DeviceKeys> device;
  std::string relay;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto u = keys::load_user_keys(g->conn());
    if (!u) return fail(u.error());
    if (!*u) return fail("sync not set up: run sync_setup first");
    auto d = keys::load_device_keys(g->conn());
    if (!d) return fail(d.error());
    if (!*d) return fail("device keys missing: run sync_setup first");
    auto cfg = config::load(g->conn());
    if (!cfg) return fail(cfg.error());
    if (!cfg->relay_url) return fail("relay_url not set: pass it to sync_setup");
    user = std::move(**u);
    device = std::move(**d);
    relay = *cfg->relay_url;
  }
  auto ans = wire::enroll::enroll(relay, *user, *device, text::trim(token), label);
  if (!ans) return fail(wire::enroll::display_enroll_error(ans.error()));
  const std::int64_t at = time::now_ms();
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    if (auto r = config::set_enrollment(g->conn(), ans->user_id, ans->device_id, at); !r) return fail(r.error());
  }
  return EnrollResult{ans->user_id, ans->device_id};
}

Result<EnrollResult> phrase_enroll(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                                   config::WorkerSlot& slot, const PhraseArgs& args, EnrollMode mode) {
  auto mnemonic = parse_phrase(args.phrase);
  if (!mnemonic) return fail(mnemonic.error());
  // This one trimmed copy is validated, used for the relay calls and stored, so the three cannot
  // differ by white space.
  const std::string relay(text::trim(args.relay_url));
  if (auto v = config::validate_relay_url(relay); !v) return fail(v.error());
  const auto user = keys::derive_user_keys(*mnemonic);
  const auto device = keys::generate_device_identity();
  // Takes the lock and drops it again at the end of this statement: a lock that cannot be taken is
  // found out before the relay registers the device, while nothing has changed on either side.
  if (auto g = db->lock(); !g) return fail(g.error());

  // The relay first: until it accepted this device, the old set-up stays whole.
  auto ans = mode == EnrollMode::SelfEnroll ? wire::enroll::self_enroll(relay, user, device, args.label)
             : mode == EnrollMode::Init     ? wire::enroll::init_account(relay, user, device, args.label)
                                            : wire::enroll::recover(relay, user, device, args.label);
  if (!ans) return fail(wire::enroll::display_enroll_error(ans.error()));
  const std::int64_t at = time::now_ms();

  // The old worker goes before the new identity is written (see sync_setup); from here on every
  // way out starts a worker again on what is stored.
  auto held = hold_passes(slot);
  if (!held) return fail(held.error());
  // A failure inside ends only the lambda, so control still reaches the unlock and the restart.
  auto enrolled = [&]() -> Result<EnrollResult> {
    {
      auto g = db->lock();
      if (!g) return fail(g.error());
      // The savepoint of store_identity nests in this one, so for Init the identity and the
      // enrolment ids are kept or undone together.
      auto stored = db::with_savepoint(g->conn(), "sync_enrolment", [&]() -> Result<void> {
        if (auto r = store_identity(g->conn(), *mnemonic, user, device, relay); !r) return fail(r.error());
        if (mode == EnrollMode::Init) return config::set_enrollment(g->conn(), ans->user_id, ans->device_id, at);
        return {};
      });
      if (!stored) return fail(stored.error());
    }
    identity_point("identity_stored");
    // SelfEnroll and Recover record their ids through record_join, after the block above has
    // released the database lock, and then recover epoch keys. Init has recorded its ids in the
    // savepoint and skips both steps.
    if (mode != EnrollMode::Init) {
      auto joined = snapshot::record_join(*db, relay, device, ans->user_id, ans->device_id, at, false, engine.get());
      if (!joined) return fail(joined.error());
      wire::epochs::RelayEpochs epochs(relay, ans->user_id, device);
      auto recovered = rotation::recover_epoch_keys(*db, device, epochs);
      const char* who = mode == EnrollMode::Recover ? "sync_recover" : "sync_self_enroll";
      // Failing to recover the epoch keys fails the command for Recover, while SelfEnroll logs a
      // warning and succeeds. The savepoint has ended by now, so the new identity stays stored in
      // both cases.
      if (recovered) {
        log()->info("{}: unwrapped {} epoch key(s) from the recovery phrase", who, *recovered);
      } else if (mode == EnrollMode::Recover) {
        return fail(recovered.error());
      } else {
        log()->warn("sync_self_enroll: epoch key recovery failed: {}", recovered.error().message);
      }
    }
    return EnrollResult{ans->user_id, ans->device_id};
  }();
  held->unlock();
  auto restarted = restart_worker(db, engine, slot);
  if (!enrolled) return fail(enrolled.error());
  if (!restarted) return fail(restarted.error());
  return enrolled;
}

}  // namespace velbrin::sync::commands
