/*
 * Brings a database up to the newest table layout by running, in list order, the SQL scripts it
 * has not yet recorded. The scripts sit in a compile-time table pairing a number with its text,
 * and the migration compares those numbers with the highest one stored in the database. Scripts
 * and their version rows commit together, so a failure partway leaves the database as it was. A
 * database already at a version skips that script, so a layout change takes a new entry at the
 * end, with a higher number, rather than an edit to an old one.
 */
#include "relay/src/pg_schema.h"

#include <string>
#include <string_view>
#include <utility>

namespace velbrin::relay::pg {
namespace {

// Each version's statements, in order. Content is held in chunk rows of at most 64 KiB, named by
// a content id that an entry or object row refers to once its upload committed; an upload still
// arriving has a staging row (its relay process and the time of its last piece), so that what a
// killed process left is found and removed. Sealed bytes do not compress: chunks are stored out
// of line without trying.
constexpr std::pair<int, std::string_view> kVersions[] = {
    {1, R"sql(
CREATE TABLE users(
  id text PRIMARY KEY, user_sign_pub text NOT NULL CONSTRAINT users_sign_pub_unique UNIQUE, user_kex_pub text NOT NULL,
  created_at bigint NOT NULL, current_epoch bigint NOT NULL DEFAULT 0,
  email text, email_verified bigint NOT NULL DEFAULT 0, password_hash text, email_token_hash text);
CREATE INDEX users_email_token ON users(email_token_hash) WHERE email_token_hash IS NOT NULL;
CREATE TABLE counters(user_id text PRIMARY KEY, next_seq bigint NOT NULL);
CREATE TABLE devices(
  id text PRIMARY KEY, user_id text NOT NULL, label text, created_at bigint NOT NULL, revoked_at bigint,
  device_sign_pub text NOT NULL, device_kex_pub text);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE nonces(device_id text NOT NULL, nonce text NOT NULL, expires_at bigint NOT NULL,
  PRIMARY KEY(device_id, nonce));
CREATE INDEX nonces_expiry ON nonces(expires_at);
CREATE SEQUENCE content_ids;
CREATE TABLE chunks(content_id bigint NOT NULL, n integer NOT NULL, bytes bytea NOT NULL, PRIMARY KEY(content_id, n));
ALTER TABLE chunks ALTER COLUMN bytes SET STORAGE EXTERNAL;
CREATE TABLE staging(content_id bigint PRIMARY KEY, owner integer NOT NULL, touched_at bigint NOT NULL);
CREATE TABLE entries(
  user_id text NOT NULL, user_seq bigint NOT NULL, blob_hash text NOT NULL, blob_size bigint NOT NULL,
  doc_id_ct text NOT NULL, op_kind text NOT NULL, stream_id bigint NOT NULL, device_id text NOT NULL,
  created_at bigint NOT NULL, epoch bigint NOT NULL, content_id bigint NOT NULL,
  PRIMARY KEY(user_id, user_seq), CONSTRAINT entries_hash_unique UNIQUE(user_id, blob_hash));
CREATE INDEX entries_stream ON entries(user_id, stream_id, user_seq);
CREATE TABLE pending(
  user_id text NOT NULL, blob_hash text NOT NULL, blob_size bigint NOT NULL, doc_id_ct text NOT NULL,
  op_kind text NOT NULL, stream_id bigint NOT NULL, epoch bigint NOT NULL, created_at bigint NOT NULL,
  PRIMARY KEY(user_id, blob_hash));
CREATE TABLE objects(user_id text NOT NULL, object_key text NOT NULL, size bigint NOT NULL, content_id bigint NOT NULL,
  PRIMARY KEY(user_id, object_key));
CREATE TABLE epochs(user_id text NOT NULL, epoch bigint NOT NULL, created_at bigint NOT NULL,
  PRIMARY KEY(user_id, epoch));
CREATE TABLE wrapped_keys(user_id text NOT NULL, epoch bigint NOT NULL, recipient_id text NOT NULL,
  wrapped_es text NOT NULL, PRIMARY KEY(user_id, epoch, recipient_id));
CREATE TABLE attestations(user_id text NOT NULL, epoch bigint NOT NULL, device_id text NOT NULL,
  authorized_sig text NOT NULL, PRIMARY KEY(user_id, epoch, device_id));
CREATE TABLE recovery_keys(user_id text PRIMARY KEY, recovery_kex_pub text NOT NULL);
CREATE TABLE pair_sessions(
  token text PRIMARY KEY, user_id text NOT NULL, expires_at bigint NOT NULL, ephemeral_pub text, mac text,
  wrapped text, status text NOT NULL, device_id text);
CREATE TABLE tokens(token_hash text PRIMARY KEY, user_id text NOT NULL, expires_at bigint NOT NULL,
  used bigint NOT NULL DEFAULT 0);
CREATE TABLE mail_outbox(id bigserial PRIMARY KEY, created_at bigint NOT NULL, message text NOT NULL);
)sql"},
};

}  // namespace

// The connection must not already be in a transaction: the COMMIT or ROLLBACK here would end the
// caller's work too.
Result<void> migrate_schema(Connection& c) {
  // The rollback's own result is dropped so that the caller gets the error that stopped the
  // migration.
  auto failed = [&](const Failure& f) {
    (void)c.exec("ROLLBACK");
    return fail("relay schema: " + f.message);
  };
  if (auto r = c.exec("BEGIN"); !r) return failed(r.error());
  // Held until the transaction ends, so it has to follow BEGIN; outside a transaction it would be
  // released as soon as this statement finished. It also precedes the CREATE, because two
  // concurrent CREATE TABLE IF NOT EXISTS can still collide in PostgreSQL.
  if (auto r = c.query("SELECT pg_advisory_xact_lock($1)", {kSchemaLock}); !r) return failed(r.error());
  if (auto r = c.exec("CREATE TABLE IF NOT EXISTS relay_schema(version integer NOT NULL)"); !r) return failed(r.error());
  // An empty table gives 0, so script numbers must start at 1 or higher to be run.
  auto current = c.query("SELECT coalesce(max(version), 0) FROM relay_schema");
  if (!current) return failed(current.error());
  const std::int64_t have = current->integer(0, 0);
  // Takes the last entry as the highest, which holds only while the list is in ascending order.
  const int latest = std::end(kVersions)[-1].first;
  if (have > latest) {
    (void)c.exec("ROLLBACK");
    return fail("relay schema: the database is at version " + std::to_string(have) +
                ", newer than this relay knows (" + std::to_string(latest) + ")");
  }
  // With 0 recorded, script 1 runs and row 1 is added; the next start reads 1, skips it and
  // commits no change.
  for (const auto& [version, sql] : kVersions) {
    if (version <= have) continue;
    // Runs inside the open transaction, so a script cannot hold statements PostgreSQL refuses
    // there, such as CREATE INDEX CONCURRENTLY.
    if (auto r = c.exec(sql); !r) return failed(r.error());
    if (auto r = c.query("INSERT INTO relay_schema(version) VALUES($1)", {version}); !r) return failed(r.error());
  }
  if (auto r = c.exec("COMMIT"); !r) return failed(r.error());
  return ok();
}

}  // namespace velbrin::relay::pg
