/*
 * Starts a new device from the relay's latest snapshot in place of the whole op history. It looks
 * at the local state, finds the entry, takes the keys for its epoch, then fetches, opens,
 * verifies, decodes and applies. Lock, key lookup and relay failures end the pass with an error,
 * while a snapshot that cannot be used gives an empty result and leaves the work to op replay. The
 * database lock is released before each of the two relay calls.
 */
#include "logging/log.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/snapshot/snapshot.h"
#include "sync/wire/ops.h"
#include "time/time.h"

namespace velbrin::sync::snapshot {

namespace {
auto log() { return logging::logger("velbrin_lib::sync::snapshot"); }
using Fail = std::unexpected<SyncPassError>;
}  // namespace

std::expected<std::optional<std::int64_t>, SyncPassError> bootstrap(db::DbHandle& db, const SyncConfig& cfg,
                                                                    const keys::UserKeys& user,
                                                                    const keys::DeviceKeys& device,
                                                                    op_log::OpLogEngine& engine) {
  using None = std::optional<std::int64_t>;
  // A cursor other than 0 means the device is already past its first pull. The dereferences of
  // relay_url and user_id below rely on is_active having held.
  if (cfg.last_seen_user_seq != 0 || !cfg.is_active()) return None{};
  {
    auto g = db.lock();
    if (!g) return Fail(SyncPassError::db(g.error().message));
    auto pages = blank_placeholder_pages(g->conn());
    if (!pages) return Fail(SyncPassError::db(pages.error().message));
    // Refuses before any network traffic. apply asks again later, because writing can arrive while
    // the lock is free.
    if (!*pages) return None{};
  }
  const std::string relay = *cfg.relay_url, uid = *cfg.user_id;
  auto entry = wire::latest_snapshot_entry(relay, device, uid);
  if (!entry) return Fail(SyncPassError::wire(entry.error()));
  if (!*entry) return None{};
  const wire::RemoteOp& op = **entry;

  std::optional<keys::Key32> content;
  std::optional<primitives::Ed25519PublicKey> signer;
  {
    auto g = db.lock();
    if (!g) return Fail(SyncPassError::db(g.error().message));
    auto ck = epoch::content_master_key_for_epoch(g->conn(), user, op.epoch);
    if (!ck) return Fail(SyncPassError::db(ck.error().message));
    content = std::move(*ck);
    auto sk = epoch::user_signing_key_for_epoch(g->conn(), user, op.epoch);
    if (!sk) return Fail(SyncPassError::db(sk.error().message));
    // Only the public half is taken out of the locked scope, as the author check needs no more.
    if (*sk) signer = (*sk)->public_key();
  }
  // Checked before the download, so no blob is fetched that could not be opened.
  if (!content) {
    log()->warn("snapshot bootstrap: no content key for epoch {} — falling back to op replay", op.epoch);
    return None{};
  }
  auto sealed = wire::fetch_entry_blob(relay, device, uid, op);
  if (!sealed) return Fail(SyncPassError::wire(sealed.error()));
  // Opening comes before the author check because the author record is read from the opened
  // envelope.
  auto opened = op_auth::open_authored(content->span(), *sealed);
  if (!opened) {
    log()->warn("snapshot bootstrap: open failed ({}) — falling back to op replay", opened.error().debug());
    return None{};
  }
  // A snapshot is trusted only with an author record that verifies under the epoch's signing key.
  if (!signer) {
    log()->warn("snapshot bootstrap: no signing key for epoch {} — falling back to op replay", op.epoch);
    return None{};
  }
  // Anything but Verified is refused, and before decoding, so a payload of unproved origin is
  // never parsed as a snapshot.
  if (auto check = op_auth::check_author(*opened, *signer); check != op_auth::AuthorCheck::Verified) {
    log()->warn("snapshot bootstrap: author check failed ({}) — falling back to op replay", op_auth::describe(check));
    return None{};
  }
  auto snap = wire::decode_snapshot(opened->payload);
  if (!snap) {
    log()->warn("snapshot bootstrap: decode failed ({}) — falling back to op replay", snap.error().message);
    return None{};
  }

  auto g = db.lock();
  if (!g) return Fail(SyncPassError::db(g.error().message));
  auto applied = apply(g->conn(), *snap, &engine);
  if (!applied) {
    // apply has rolled back by now, so the replay starts from the database as it was.
    log()->warn("snapshot bootstrap: apply failed ({}) — falling back to op replay", applied.error().message);
    return None{};
  }
  log()->info("snapshot bootstrap: applied {} rows, cursor -> {}", applied->rows, snap->user_seq);
  // The stored cursor already has this value; the caller gets it to go on from there.
  return std::optional<std::int64_t>(snap->user_seq);
}

}  // namespace velbrin::sync::snapshot
