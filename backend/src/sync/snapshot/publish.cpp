/*
 * Brings the relay a gzip copy of the shared tables, taken at a cursor from which a joining device
 * can carry on. The work has two halves. Under the database lock it decides whether a snapshot is
 * due, captures the tables and loads the keys of the current epoch; without the lock it seals the
 * bytes, posts the entry and uploads the body. The lock is then taken again to store the published
 * cursor, the mark against which the next call measures its distance.
 */
#include <fmt/format.h>

#include "logging/log.h"
#include "sync/config/current_epoch.h"
#include "sync/config/setting_i64.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/snapshot/snapshot.h"
#include "sync/wire/ops.h"
#include "time/time.h"

namespace velbrin::sync::snapshot {

namespace {

auto log() { return logging::logger("velbrin_lib::sync::snapshot"); }

constexpr std::int64_t kPublishEvery = 50;

// Received operations whose merge failed but may still go through are not in the tables yet: a
// snapshot must leave the cursor before the oldest of them, so a device that starts from it
// fetches and merges them itself. Rows given up for good (never JSON, out of attempts) do not hold
// it back.
Result<std::int64_t> snapshot_cursor(const db::Connection& conn, std::int64_t cursor) {
  // MIN over no matching rows still gives one row, holding NULL, so "nothing is waiting" arrives
  // as an empty optional and not as an error.
  auto oldest = conn.query_row(
      "SELECT MIN(user_seq) FROM op_log WHERE merge_error IS NOT NULL AND user_seq IS NOT NULL AND merge_attempts < ?",
      {kMaxMergeAttempts}, [](const db::Row& r) { return r.opt_integer(0); });
  if (!oldest) return fail(oldest.error());
  // With a waiting row at 40 and the cursor at 150 the answer is 39; a waiting row at 200 changes
  // nothing. The clamp keeps the result from going below 0.
  if (*oldest && **oldest <= cursor) return std::max<std::int64_t>(0, **oldest - 1);
  return cursor;
}

struct Sealed {
  std::vector<std::uint8_t> bytes;
  std::string doc_id_ct;
  std::int64_t epoch = 0;
  std::int64_t cursor = 0;
};

}  // namespace

Result<bool> publish(db::DbHandle& db, const SyncConfig& cfg, const keys::UserKeys& user,
                     const keys::DeviceKeys& device) {
  // No later check guards the dereferences of relay_url and user_id below, so this test has to
  // come first.
  if (!cfg.is_active()) return false;
  Sealed out;
  std::vector<std::uint8_t> gz;
  std::optional<keys::Key32> content, meta;
  std::optional<primitives::Ed25519SigningKey> sign;
  {
    // One lock covers the cursor, the capture and the key lookups, so all of them describe the
    // same state of the database.
    auto g = db.lock();
    if (!g) return fail(g.error());
    const auto& conn = g->conn();
    auto cursor = snapshot_cursor(conn, cfg.last_seen_user_seq);
    if (!cursor) return fail(cursor.error());
    out.cursor = *cursor;
    // A missing mark, or a negative one, makes a snapshot due at once. With the mark at 100,
    // cursor 149 is 49 on and waits, while 150 publishes; a cursor behind the mark gives a
    // negative distance and waits too.
    if (auto last = config::read_setting_i64(conn, "snapshot_last_seq");
        last && *last >= 0 && out.cursor - *last < kPublishEvery)
      return false;
    auto unsent = conn.query_row("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only','pending_upload')", {},
                                 [](const db::Row& r) { return r.integer(0); });
    if (!unsent) return fail(unsent.error());
    if (*unsent > 0) return false;
    auto e = config::current_epoch(conn);
    if (!e) return fail(e.error());
    out.epoch = *e;
    auto snap = wire::capture_snapshot(conn, out.cursor, time::now_ms());
    if (!snap) return fail(snap.error());
    auto encoded = wire::encode_snapshot(*snap);
    if (!encoded) return fail(encoded.error());
    gz = std::move(*encoded);
    auto ck = epoch::content_master_key_for_epoch(conn, user, out.epoch);
    if (!ck) return fail(ck.error());
    auto mk = epoch::meta_key_for_epoch(conn, user, out.epoch);
    if (!mk) return fail(mk.error());
    auto sk = epoch::user_signing_key_for_epoch(conn, user, out.epoch);
    if (!sk) return fail(sk.error());
    // The lookups answer in two layers: the outer result says whether the lookup worked, the inner
    // optional whether this epoch has the key.
    if (!*ck) return fail("no content key for the current epoch");
    if (!*mk) return fail("no meta key for the current epoch");
    if (!*sk) return fail("no signing key for the current epoch");
    content = std::move(*ck);
    meta = std::move(*mk);
    sign = std::move(*sk);
  }
  // Sealing and the relay requests run without the database lock.
  const auto op_id = primitives::Uuid::random_v4();
  out.bytes = op_auth::seal_authored(content->span(), op_id.bytes, gz, device, *sign);
  out.doc_id_ct = wire::snapshot_doc_id_ct(meta->span());
  const std::string relay = *cfg.relay_url, uid = *cfg.user_id;
  const std::string hash = epoch::blob_hash(out.bytes);
  // Hash and size are taken before the upload moves the bytes away; the entry and the log line
  // both need them.
  const std::size_t size = out.bytes.size();
  wire::UploadOp entry{hash, size, out.doc_id_ct, std::string(wire::kSnapshotKind), wire::kSnapshotStream, out.epoch};
  auto posted = wire::post_ops(relay, device, uid, {entry});
  if (!posted) return fail(wire::display_wire_error(posted.error()));
  if (!posted->need_upload.empty()) {
    auto put = wire::put_blob(relay, device, uid, hash, std::move(out.bytes));
    if (!put) return fail(wire::display_wire_error(put.error()));
  }
  // Written only after the relay requests succeeded: an earlier failure leaves the old mark, so
  // the next call finds the snapshot still due.
  auto g = db.lock();
  if (!g) return fail(g.error());
  if (auto w = g->conn().execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('snapshot_last_seq', ?)",
                                 {std::to_string(out.cursor)});
      !w)
    return fail(w.error());
  log()->info("snapshot: published at seq {} ({} bytes)", out.cursor, size);
  return true;
}

}  // namespace velbrin::sync::snapshot
