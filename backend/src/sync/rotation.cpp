/*
 * Opens a new key epoch after a device is revoked and keeps this device's epoch secrets and epoch
 * number in step with the relay. A rotation adopts what the relay already serves, makes a fresh
 * secret, wraps it to the remaining devices and the recovery key, publishes it and then stores it
 * locally. A rotation that fails can leave the revoked device's id in settings for a later retry.
 * Secrets also arrive from the recovery phrase or a pairing bundle. Relay calls are made without
 * the database lock, so local state is read and written in separate short stretches around them.
 */
#include "sync/rotation.h"

#include <algorithm>

#include "encoding/base64.h"
#include "logging/log.h"
#include "sync/epoch_keys.h"
#include "sync/key_rows.h"
#include "sync/primitives/random.h"
#include "sync/primitives/x25519.h"

namespace velbrin::sync::rotation {
namespace {

constexpr std::string_view kLogTarget = "velbrin_lib::sync::rotation";

std::shared_ptr<spdlog::logger> log() { return logging::logger(kLogTarget); }

// Declared ahead because rotate_once adopts keys too; the definition stands in a later block of
// the same unnamed namespace.
Result<std::uint64_t> adopt_answer(db::DbHandle& db, const keys::DeviceKeys& device, const EpochKeysAnswer& answer);

// rotate_once dereferences device_kex_pub without a check of its own, so a device must pass here
// first.
bool ready(const DeviceInfo& d) {
  return d.device_kex_pub && !d.device_kex_pub->empty() && !d.device_sign_pub.empty();
}

// Runs fn(conn) under the mutex; a poisoned lock gives its fixed text.
template <typename F>
auto locked(db::DbHandle& db, F&& fn) -> decltype(fn(std::declval<const db::Connection&>())) {
  // The guard is released when fn returns, so fn must not hand out the connection or anything that
  // still reads from it.
  auto guard = db.lock();
  if (!guard) return fail(guard.error());
  return fn(guard->conn());
}

}  // namespace

// Filters the list in place. The id is compared as well as revoked_at, so the device just revoked
// is dropped even if the relay's list does not mark it yet.
void devices_to_wrap_to(std::vector<DeviceInfo>& devices, std::string_view revoked_device_id) {
  std::erase_if(devices, [&](const DeviceInfo& d) { return d.revoked_at.has_value() || d.id == revoked_device_id; });
}

// The size is checked before the copy into the fixed array. The label names the field in the
// error: 31 decoded bytes give "device_kex_pub is 31 bytes, expected 32".
Result<std::array<std::uint8_t, 32>> decode_key32(std::string_view text, std::string_view label) {
  auto d = encoding::base64_decode_strict(text);
  if (!d) return fail(std::string(label) + " base64: " + d.error().message);
  if (d->size() != 32) {
    return fail(std::string(label) + " is " + std::to_string(d->size()) + " bytes, expected 32");
  }
  std::array<std::uint8_t, 32> out;
  std::copy(d->begin(), d->end(), out.begin());
  return out;
}

// Sets the epoch down to 0 outright. adopt_answer does this only when the current epoch has no key
// here and the relay reports epoch 0.
Result<void> reset_current_epoch(const db::Connection& conn) {
  auto r = conn.execute("UPDATE sync_state SET current_epoch = 0 WHERE id = 1");
  if (!r) return fail(r.error());
  return ok();
}

// The attachment rows stay; they lose their link to the stored object, and the upload counters go
// back to zero so earlier failures do not count against a new upload.
Result<void> forget_objects_of_epoch(const db::Connection& conn, std::int64_t epoch) {
  auto r = conn.execute(
      "UPDATE attachments SET object_key = NULL, object_epoch = NULL, upload_attempts = 0, upload_retry_at_ms = 0 "
      "WHERE object_epoch = ?1",
      {epoch});
  if (!r) return fail(r.error());
  return ok();
}

namespace {

// One attempt: adopt what the relay serves, then publish the epoch after the account's current one.
Result<std::int64_t> rotate_once(db::DbHandle& db, const keys::DeviceKeys& device, EpochRelay& relay,
                                 const std::vector<DeviceInfo>& devices) {
  // The relay's answer serves twice: adoption first, so that a device that missed a rotation
  // still holds every older epoch and publishes past the account's current one (the relay
  // accepts only current + 1), and then the recovery key.
  auto answer = relay.get_epoch_keys();
  // Neither a failed read nor a failed adoption ends the attempt. Without an answer the next
  // number rests on the local epoch alone, and the relay may refuse it.
  if (answer) {
    if (auto adopted = adopt_answer(db, device, *answer); !adopted)
      log()->warn("rotation: could not adopt the relay's epoch keys ({}); going on", adopted.error().message);
  }
  // The device that holds the phrase knows the account's recovery key itself.
  struct Local {
    std::int64_t current;
    std::optional<primitives::X25519PublicKey> recovery_pub;
  };
  auto local = locked(db, [](const db::Connection& conn) -> Result<Local> {
    auto c = key_rows::current_epoch(conn);
    if (!c) return fail(c.error());
    // Without a usable phrase the relay's value is all there is; that is no reason to fail.
    auto pub = epoch::recovery_kex_public_from_phrase(conn);
    // An error and an absent phrase both end up as an empty recovery_pub, which turns off the
    // comparison with the served key further down.
    return Local{*c, pub ? *pub : std::nullopt};
  });
  if (!local) return fail(local.error());
  // The larger number wins: local 2 and relay 4 give 4, so epoch 5 is published. With no answer
  // the same device would try 3.
  const std::int64_t current = answer ? std::max(local->current, answer->current_epoch) : local->current;
  const std::int64_t next = current + 1;

  // The secret is drawn anew in every attempt, so a retry after a conflict does not reuse the
  // refused one.
  primitives::Key32 secret;
  primitives::random_bytes(secret.span());
  const epoch::EpochKeys epoch_keys = epoch::derive_epoch_keys(secret.span());

  std::vector<RecipientEntry> wrapped;
  std::vector<Attestation> attestations;
  // Every device gets the secret wrapped to its kex key and its signing key signed by the new
  // epoch's user key. One key that does not decode ends the attempt before anything is published.
  for (const auto& d : devices) {
    auto kex = decode_key32(*d.device_kex_pub, "device_kex_pub");
    if (!kex) return fail(kex.error());
    auto w = epoch::wrap_epoch_secret(secret.span(), *kex);
    if (!w) return fail(w.error());
    wrapped.push_back({d.id, std::move(*w)});
    auto sign = decode_key32(d.device_sign_pub, "device_sign_pub");
    if (!sign) return fail(sign.error());
    attestations.push_back({d.id, epoch_keys.user_sign.sign(*sign)});
  }

  // Without an answer, or without a published recovery key, the epoch goes out wrapped to devices
  // only. A revoked device should not keep reading just because recovery is not set up yet.
  if (!answer) {
    log()->warn("rotation: could not read recovery key ({}); proceeding device-only", answer.error().message);
  } else if (!answer->recovery_kex_pub) {
    log()->warn(
        "rotation: no recovery key published yet \u2014 epoch {} is device-only recoverable until a phrase-holding "
        "device publishes one",
        next);
  } else {
    auto served = decode_key32(*answer->recovery_kex_pub, "recovery_kex_pub");
    // A served key that does not decode ends the attempt, before any comparison with the derived
    // key.
    if (!served) return fail(served.error());
    std::array<std::uint8_t, 32> recipient = *served;
    if (local->recovery_pub && *local->recovery_pub != *served) {
      // A relay that serves its own key would receive every new epoch secret; this device can
      // tell, and wraps to the key its phrase derives instead.
      log()->warn("rotation: relay-served recovery key differs from the one this device's phrase derives; "
                  "wrapping epoch {} to the derived key",
                  next);
      recipient = *local->recovery_pub;
    }
    auto w = epoch::wrap_epoch_secret(secret.span(), recipient);
    if (!w) return fail(w.error());
    // The recovery copy travels in the same list as the device copies, told apart by its reserved
    // recipient name.
    wrapped.push_back({std::string(kRecoveryRecipient), std::move(*w)});
  }

  // Publishing comes before the local store. If the relay refuses the number, no secret is left
  // here under an epoch that another device may have opened with a different one.
  auto published = relay.publish_epoch(next, std::move(wrapped), std::move(attestations));
  if (!published) return fail(published.error());

  auto stored = locked(db, [&](const db::Connection& conn) -> Result<void> {
    // The secret goes in before the number is raised, so a failed store does not leave the current
    // epoch pointing at a key this device lacks.
    if (auto st = key_rows::store_epoch_secret(conn, next, secret); !st) return st;
    return key_rows::raise_current_epoch(conn, next);
  });
  if (!stored) return fail(stored.error());
  return *published;
}

}  // namespace

// All devices are checked before the first attempt, and both attempts use the same list. Returns
// the epoch number the relay answered with.
Result<std::int64_t> rotate_after_revoke(db::DbHandle& db, const keys::DeviceKeys& device, EpochRelay& relay,
                                         std::string_view revoked_device_id) {
  auto devices = relay.list_devices();
  if (!devices) return fail(devices.error());
  devices_to_wrap_to(*devices, revoked_device_id);
  if (devices->empty()) return fail("rotation aborted: no remaining devices to wrap to");
  for (const auto& d : *devices) {
    // One unready device stops the whole rotation; leaving it out would open an epoch it received
    // no copy of.
    if (!ready(d)) return fail("device " + d.id + " is not ready for rotation (kex/sign pubkey not yet published)");
  }
  // Another device may open an epoch between our read of the relay and our publication: the
  // relay then refuses ours, and one more attempt adopts that epoch and publishes the next.
  for (int attempt = 0;; ++attempt) {
    auto r = rotate_once(db, device, relay, *devices);
    // Only a first failure whose text contains "epoch_conflict" is tried again, so an EpochRelay
    // must keep that word in its message. Example: this device tries 5 while another opens 5; the
    // second attempt reads 5 from the relay and publishes 6.
    if (r || attempt > 0 || r.error().message.find("epoch_conflict") == std::string::npos) return r;
    log()->warn("rotation: another epoch was opened meanwhile ({}); adopting it and trying once more",
                r.error().message);
  }
}

namespace {

// An empty optional means no row. A row with a NULL value reads as an empty id and still counts as
// pending.
Result<std::optional<std::string>> pending_rotation(db::DbHandle& db) {
  return locked(db, [](const db::Connection& conn) -> Result<std::optional<std::string>> {
    auto st = conn.prepare("SELECT value FROM settings WHERE key = ?");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({std::string(kPendingRotationSetting)}); !b) return fail(b.error());
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return std::optional<std::string>{};
    auto v = st->row().opt_text(0);
    if (!v) return fail(v.error());
    return std::optional<std::string>(v->value_or(""));
  });
}

// An id writes the row and an empty optional deletes it. There is one key, so a later failure
// replaces the id kept before.
Result<void> set_pending_rotation(db::DbHandle& db, std::optional<std::string_view> revoked_device_id) {
  return locked(db, [&](const db::Connection& conn) -> Result<void> {
    auto r = revoked_device_id
                 ? conn.execute("INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES (?, ?, 0)",
                                {std::string(kPendingRotationSetting), std::string(*revoked_device_id)})
                 : conn.execute("DELETE FROM settings WHERE key = ?", {std::string(kPendingRotationSetting)});
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace

// The caller gets the rotation's own result; trouble with the pending row is only logged. Success
// clears the row whichever device it names, because every rotation leaves out all devices the
// relay marks as revoked.
Result<std::int64_t> rotate_or_keep_pending(db::DbHandle& db, const keys::DeviceKeys& device, EpochRelay& relay,
                                            std::string_view revoked_device_id) {
  auto r = rotate_after_revoke(db, device, relay, revoked_device_id);
  if (!r) {
    if (auto kept = set_pending_rotation(db, revoked_device_id); !kept)
      log()->warn("rotation: could not keep the failed rotation pending: {}", kept.error().message);
    return r;
  }
  if (auto cleared = set_pending_rotation(db, std::nullopt); !cleared)
    log()->warn("rotation: could not clear the pending rotation: {}", cleared.error().message);
  return r;
}

// Gives an empty optional when nothing is pending, otherwise the new epoch. A rotation that fails
// again leaves the row in place for the next call.
Result<std::optional<std::int64_t>> retry_pending_rotation(db::DbHandle& db, const keys::DeviceKeys& device,
                                                           EpochRelay& relay) {
  auto pending = pending_rotation(db);
  if (!pending) return fail(pending.error());
  if (!*pending) return std::optional<std::int64_t>{};
  auto r = rotate_after_revoke(db, device, relay, **pending);
  if (!r) return fail(r.error());
  if (auto cleared = set_pending_rotation(db, std::nullopt); !cleared) return fail(cleared.error());
  return std::optional<std::int64_t>(*r);
}

Result<std::uint64_t> adopt_epoch_keys(db::DbHandle& db, const keys::DeviceKeys& device, EpochRelay& relay) {
  auto answer = relay.get_epoch_keys();
  if (!answer) return fail(answer.error());
  return adopt_answer(db, device, *answer);
}

namespace {

// Works in two stages: first the served secrets this device lacks are stored, then local rows that
// refer to epochs without a key are put right. The order matters, since a secret stored in the
// first stage spares its epoch the repairs of the second. Returns the number of newly stored
// secrets; after an error, those stored before it remain.
Result<std::uint64_t> adopt_answer(db::DbHandle& db, const keys::DeviceKeys& device, const EpochKeysAnswer& answer) {
  std::uint64_t stored = 0;
  for (const auto& row : answer.keys) {
    auto have = locked(db, [&](const db::Connection& conn) { return key_rows::load_epoch_secret(conn, row.epoch); });
    if (!have) return fail(have.error());
    // A secret already held is kept and not compared with the served one.
    if (*have) continue;
    auto secret = epoch::unwrap_epoch_secret(device.device_kex.span(), row.wrapped);
    if (!secret) return fail(secret.error());
    auto st = locked(db, [&](const db::Connection& conn) { return key_rows::store_epoch_secret(conn, row.epoch, *secret); });
    if (!st) return fail(st.error());
    ++stored;
  }

  // From here one guard is held to the end, so the steps below use conn directly and must not call
  // locked().
  auto guard = db.lock();
  if (!guard) return fail(guard.error());
  const db::Connection& conn = guard->conn();
  auto has_secret = [&](std::int64_t e) -> Result<bool> {
    auto s = key_rows::load_epoch_secret(conn, e);
    if (!s) return fail(s.error());
    return s->has_value();
  };
  const std::int64_t relay_epoch = answer.current_epoch;

  auto c = key_rows::current_epoch(conn);
  if (!c) return fail(c.error());
  if (*c > 0) {
    auto have = has_secret(*c);
    if (!have) return fail(have.error());
    if (!*have) {
      // Example: the local epoch is 3 and has no key. If the relay reports 0, the local number
      // goes back to 0; if it reports 3, it stays 3.
      if (relay_epoch == 0) {
        log()->warn("sync tick: epoch {} has no key on this device; falling back to epoch 0", *c);
        if (auto st = reset_current_epoch(conn); !st) return fail(st.error());
      } else {
        // Epoch 0 is readable by every device ever revoked; while the account has moved past it,
        // sealing there would hand new content to them. Uploads wait for this epoch's key.
        log()->warn("sync tick: epoch {} has no key on this device; holding uploads until it arrives", *c);
      }
    }
  }

  // These rows have no ciphertext yet, so their epoch is only a plan and can still be changed.
  // Rows already sealed are left alone, as their epoch says which key opens them.
  auto unsealed = conn.query_map(
      "SELECT DISTINCT epoch FROM op_log WHERE state = 'local_only' AND ciphertext IS NULL AND epoch > 0", {},
      [](const db::Row& r) { return r.integer(0); });
  if (!unsealed) return fail(unsealed.error());
  std::vector<std::int64_t> stale;
  for (std::int64_t e : *unsealed) {
    auto have = has_secret(e);
    if (!have) return fail(have.error());
    if (!*have) stale.push_back(e);
  }
  // Read again because the fallback above may have set it to 0. In that case rows stamped 3
  // without a key are moved to 0.
  auto now = key_rows::current_epoch(conn);
  if (!now) return fail(now.error());
  for (std::int64_t e : stale) {
    if (e == *now) continue;  // already stamped with the epoch it will be sealed under
    auto r = conn.execute(
        "UPDATE op_log SET epoch = ?1 WHERE state = 'local_only' AND ciphertext IS NULL AND epoch = ?2", {*now, e});
    if (!r) return fail(r.error());
  }

  // An object stored under an epoch without a key cannot be opened here, so its link is dropped.
  // This goes by distinct epoch, so one lookup covers all attachments that share it.
  auto objects = conn.query_map("SELECT DISTINCT object_epoch FROM attachments WHERE object_epoch > 0", {},
                                [](const db::Row& r) { return r.integer(0); });
  if (!objects) return fail(objects.error());
  for (std::int64_t e : *objects) {
    auto have = has_secret(e);
    if (!have) return fail(have.error());
    if (!*have) {
      if (auto st = forget_objects_of_epoch(conn, e); !st) return fail(st.error());
    }
  }

  // Epoch 0 has no stored secret to look for. For any other number the key must be held: with the
  // relay at 5 and secrets only up to 4, the local epoch is not raised.
  bool raise = relay_epoch == 0;
  if (!raise) {
    auto have = has_secret(relay_epoch);
    if (!have) return fail(have.error());
    raise = *have;
  }
  if (raise) {
    if (auto st = key_rows::raise_current_epoch(conn, relay_epoch); !st) return fail(st.error());
  }
  return stored;
}

}  // namespace

// Unwraps with the secret derived from the phrase, not with the device's own key, so it works for
// epochs that were never wrapped to this device.
Result<std::uint64_t> recover_epoch_keys(db::DbHandle& db, const keys::DeviceKeys& /*device*/, EpochRelay& relay) {
  auto secret = locked(db, [](const db::Connection& conn) { return epoch::recovery_kex_secret_from_phrase(conn); });
  if (!secret) return fail(secret.error());
  if (!*secret) return fail("no phrase stored on this device; cannot recover epoch keys");
  auto rows = relay.get_recovery_key();
  if (!rows) return fail(rows.error());
  std::uint64_t stored = 0;
  std::int64_t highest = 0;
  for (const auto& row : *rows) {
    // Counts rows already held too, so a run that stores nothing can still raise the epoch.
    // Example: rows 1, 2 and 4 with 2 held store two secrets and raise to 4.
    highest = std::max(highest, row.epoch);
    auto have = locked(db, [&](const db::Connection& conn) { return key_rows::load_epoch_secret(conn, row.epoch); });
    if (!have) return fail(have.error());
    if (*have) continue;
    auto es = epoch::unwrap_epoch_secret((*secret)->span(), row.wrapped);
    if (!es) return fail(es.error());
    auto st = locked(db, [&](const db::Connection& conn) { return key_rows::store_epoch_secret(conn, row.epoch, *es); });
    if (!st) return fail(st.error());
    ++stored;
  }
  if (highest >= 1) {
    auto st = locked(db, [&](const db::Connection& conn) { return key_rows::raise_current_epoch(conn, highest); });
    if (!st) return fail(st.error());
  }
  return stored;
}

// Covers epochs 1 up to the current one and passes over gaps: at epoch 3 with no secret for 2, it
// returns 1 and 3. The caller holds the database lock.
Result<std::vector<pairing::EpochSecret>> held_epoch_secrets(const db::Connection& conn) {
  auto c = key_rows::current_epoch(conn);
  if (!c) return fail(c.error());
  std::vector<pairing::EpochSecret> out;
  for (std::int64_t e = 1; e <= *c; ++e) {
    auto s = key_rows::load_epoch_secret(conn, e);
    if (!s) return fail(s.error());
    if (*s) out.push_back({e, **s});
  }
  return out;
}

// Takes in a list such as held_epoch_secrets builds. Secrets already held stay as they are, and
// the epoch is raised only after the loop, when the highest one is known to be stored.
Result<std::uint64_t> store_bundle_epoch_secrets(const db::Connection& conn,
                                                 const std::vector<pairing::EpochSecret>& secrets) {
  std::uint64_t stored = 0;
  std::int64_t highest = 0;
  for (const auto& s : secrets) {
    // Epochs are numbered from 1 here; a lower number is passed over without an error and does not
    // count towards the highest.
    if (s.epoch < 1) continue;
    highest = std::max(highest, s.epoch);
    auto have = key_rows::load_epoch_secret(conn, s.epoch);
    if (!have) return fail(have.error());
    if (*have) continue;
    if (auto st = key_rows::store_epoch_secret(conn, s.epoch, s.secret); !st) return fail(st.error());
    ++stored;
  }
  if (highest >= 1) {
    if (auto st = key_rows::raise_current_epoch(conn, highest); !st) return fail(st.error());
  }
  return stored;
}

}  // namespace velbrin::sync::rotation
