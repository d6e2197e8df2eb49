/*
 * Detaches the local database from a relay or an identity so that its unsent operations can be
 * sent afresh. Clearing the sync state, switching the relay and changing the identity each adjust
 * the sync_state row first and then share one reset of the operation log. That reset drops
 * sequence numbers, ciphertexts, object keys and backfill progress tied to the old relay, and
 * keeps the operations themselves. Two of the entry points take the database lock; the functions
 * given a connection rely on their caller for it.
 */
#include "sync/commands/reset.h"

#include <string>
#include <vector>

#include "attachments/blob_payload.h"
#include "sync/config/sync_config.h"
#include "sync/rotation.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::sync::commands {

// Compares only the public signing keys. With no stored keys there is nothing to differ from, so
// the answer is false; stored keys that can't be loaded count as changed instead of passing the
// error on.
Result<bool> identity_changed(const db::Connection& conn, const keys::UserKeys& incoming) {
  auto stored = keys::load_user_keys(conn);
  if (!stored) return true;
  if (!*stored) return false;
  return (*stored)->user_sign.public_key() != incoming.user_sign.public_key();
}

// Sequence numbers seen so far mean nothing for another identity, so the counter returns to 0
// before the shared reset.
Result<void> reset_for_identity_change(const db::Connection& conn) {
  if (auto r = conn.execute_batch("UPDATE sync_state SET last_seen_user_seq = 0;"); !r) return fail(r.error());
  return reset_op_log_for_relay_change(conn);
}

namespace {

// Unsent attachment rows whose payload only points at an object of the old relay.
Result<std::vector<std::string>> stale_object_references(const db::Connection& conn) {
  // The ids are gathered into a vector first, so this SELECT is no longer stepping through op_log
  // when the caller updates those same rows.
  auto st = conn.prepare(
      "SELECT op_id, payload_blob FROM op_log WHERE op_kind = 'attachment_blob' AND state IN ('local_only', "
      "'pending_upload')");
  if (!st) return fail(st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) break;
    auto id = st->row().text(0);
    auto blob = st->row().blob(1);
    if (!id || !blob) continue;
    auto payload = attachments::parse_attachment_blob_payload(std::span<const std::uint8_t>(*blob));
    // A payload with chunks carries its data itself and can go to any relay, so its row stays
    // unsent. One that can't be parsed is left alone too.
    if (!payload || !payload->chunks_b64.empty()) continue;
    if (payload->revoked.value_or(false)) continue;  // a retraction is a deletion: it must still go out
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

// Handles rows by state: received ones lose only their sequence number, committed ones also their
// ciphertext, and unsent ones return to 'local_only' without either.
Result<void> reset_op_log_for_relay_change(const db::Connection& conn) {
  if (auto r = conn.execute_batch("UPDATE op_log SET user_seq = NULL WHERE state = 'received';"); !r)
    return fail(r.error());
  if (auto r = conn.execute_batch(
          "UPDATE op_log SET ciphertext = NULL, user_seq = NULL WHERE state = 'committed';"
          "UPDATE op_log SET state = 'local_only', ciphertext = NULL, user_seq = NULL "
          "WHERE state IN ('local_only', 'pending_upload');");
      !r)
    return fail(r.error());
  auto ids = stale_object_references(conn);
  if (!ids) return fail(ids.error());
  // Marking these rows 'committed' takes them out of the unsent states, since the object they
  // point at stays behind on the old relay.
  for (const auto& id : *ids) {
    if (auto r = conn.execute("UPDATE op_log SET state = 'committed', ciphertext = NULL, user_seq = NULL WHERE op_id = ?",
                              {id});
        !r)
      return fail(r.error());
  }
  // Relies on the state changes above: a 'pending_upload' row of epoch 3 is 'local_only' by now
  // and gets epoch 0, while a pointer-only row just marked 'committed' keeps 3. Clearing the
  // attempts and the retry time lets attachments be tried again without an old delay.
  if (auto r = conn.execute_batch(
          "UPDATE sync_state SET current_epoch = 0 WHERE id = 1; UPDATE op_log SET epoch = 0 WHERE state = "
          "'local_only'; UPDATE attachments SET object_key = NULL, object_epoch = NULL, upload_attempts = 0, "
          "upload_retry_at_ms = 0;");
      !r)
    return fail(r.error());
  if (auto r = conn.execute_batch(
          "DELETE FROM settings WHERE key = 'snapshot_last_seq'; DELETE FROM op_log_meta WHERE key IN "
          "('backfill_complete', 'backfill_cursor');");
      !r)
    return fail(r.error());
  // Replaces any earlier value, so after repeated resets the time of the last one counts. It is
  // stored as decimal text in milliseconds.
  if (auto r = conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_since', ?)",
                            {std::to_string(time::now_ms())});
      !r)
    return fail(r.error());
  return {};
}

// Forgets the relay, the enrolment and every stored sync key, all under one lock. The setting name
// is joined into the SQL because the batch is run as plain text without bound values.
Result<void> clear_sync_state(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  const std::string sql =
      "UPDATE sync_state SET enabled=0, user_id=NULL, device_id=NULL, relay_url=NULL, enrolled_at_ms=NULL, "
      "last_sync_at_ms=NULL, last_error=NULL, last_seen_user_seq=0; DELETE FROM sync_keys; "
      "DELETE FROM settings WHERE key IN ('sync_revoked', '" +
      std::string(rotation::kPendingRotationSetting) + "');";
  if (auto r = g->conn().execute_batch(sql); !r) return fail(r.error());
  return reset_op_log_for_relay_change(g->conn());
}

Result<void> switch_relay_locally(db::DbHandle& db, std::string_view url) {
  const std::string trimmed(text::trim(url));
  // Checked before the lock and the first write, so a refused URL leaves the present relay and
  // enrolment untouched.
  if (auto v = config::validate_relay_url(trimmed); !v) return fail(v.error());
  auto g = db.lock();
  if (!g) return fail(g.error());
  const auto& conn = g->conn();
  // Makes sure row 1 exists; without it the UPDATE below would match nothing and the new URL would
  // be lost without an error. An existing row is left as it is. Unlike clear_sync_state, this
  // function doesn't touch sync_keys.
  if (auto r = conn.execute("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)"); !r)
    return fail(r.error());
  if (auto r = conn.execute(
          "UPDATE sync_state SET enabled = 0, user_id = NULL, device_id = NULL, enrolled_at_ms = NULL, "
          "last_sync_at_ms = NULL, last_error = NULL, last_seen_user_seq = 0, relay_url = ? WHERE id = 1",
          {trimmed});
      !r)
    return fail(r.error());
  if (auto r = conn.execute("DELETE FROM settings WHERE key = ?", {std::string(rotation::kPendingRotationSetting)}); !r)
    return fail(r.error());
  return reset_op_log_for_relay_change(conn);
}

}  // namespace velbrin::sync::commands
