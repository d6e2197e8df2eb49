/*
 * Merges one attachment_blob payload from a peer into the `attachments` table.
 * merge_attachment_blob parses and checks the payload, then takes the first form that fits: a
 * retraction, inline bytes, or a reference to an object. Inline bytes go through store_inline,
 * which also writes the blob file beside the database. Bad payloads end as Malformed, while
 * database and disk errors end in fail.
 */
#include "sync/merge/attachment_handler.h"

#include <filesystem>
#include <string>

#include "attachments/blob_payload.h"
#include "attachments/blob_store.h"
#include "encoding/hex.h"
#include "logging/log.h"
#include "sync/merge/statements.h"
#include "time/time.h"

namespace velbrin::sync::merge {
namespace {

using O = MergeOutcome;
auto log() { return logging::logger(kLogTarget); }

// Returns a reference into the payload, so it must not outlive p. An absent or empty filename
// falls back to the hash.
const std::string& file_name_of(const attachments::AttachmentBlobPayload& p) {
  return p.filename && !p.filename->empty() ? *p.filename : p.blob_hash;
}

// The order matters: the hash is verified before anything is written, and the file is written
// before the row, so a failed write never leaves has_local = 1 behind.
Step store_inline(const db::Connection& conn, const attachments::AttachmentBlobPayload& p) {
  auto bytes = p.decode_inline_bytes();
  if (!bytes) {
    log()->warn("attachment_blob reassemble failed: {}", bytes.error().message);
    return O::Malformed;
  }
  const std::string actual = attachments::sha256_hex(*bytes);
  if (actual != p.blob_hash) {
    log()->warn("attachment_blob hash mismatch: expected {} got {}", p.blob_hash, actual);
    return O::Malformed;
  }
  const std::string db_path = conn.path();
  if (!db_path.empty()) {
    const std::filesystem::path root = std::filesystem::path(db_path).parent_path();
    // A bare file name such as "a.db" has no parent folder, so there is nowhere to put the blob.
    if (root.empty()) return fail("db path has no parent");
    if (auto w = attachments::write_blob(root, p.blob_hash, *bytes); !w) {
      log()->warn("attachment_blob write failed: {}", w.error().message);
      return fail("blob write: " + w.error().message);
    }
  }
  // On a known hash only has_local and last_seen_at change. Name, type, size and sync stay, so
  // inline bytes do not switch sync back on after a retraction.
  auto n = run(conn,
               "INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, "
               "last_seen_at) VALUES (?1, ?2, ?3, ?4, 1, 1, ?5, ?5) ON CONFLICT(blob_hash) DO UPDATE SET has_local = "
               "1, last_seen_at = excluded.last_seen_at",
               {p.blob_hash, file_name_of(p), p.mime_type, p.size_bytes, time::now_rfc3339()});
  if (!n) return fail(n.error());
  return O::Applied;
}

}  // namespace

Step merge_attachment_blob(const db::Connection& conn, const nlohmann::json& payload) {
  if (!payload.is_object() && !payload.is_array()) return O::Malformed;
  auto read = attachments::AttachmentBlobPayload::from_json_object(payload);
  if (!read) return O::Malformed;
  const attachments::AttachmentBlobPayload& p = *read;
  if (!encoding::is_lower_hex64(p.blob_hash) || (p.object_key && !encoding::is_lower_hex64(*p.object_key)) ||
      p.size_bytes < 0) {
    log()->warn("attachment_blob payload refused: blob_hash and object_key must be 64 lower-case hex, size_bytes >= 0");
    return O::Malformed;
  }

  // Both hash and key must match, so a late retraction of an old object leaves a row with another
  // key alone. Matching no row still counts as Applied. A retraction without object_key falls
  // through to the forms below.
  if (p.revoked.value_or(false) && p.object_key) {
    auto n = run(conn,
                 "UPDATE attachments SET sync = 0, object_key = NULL, object_epoch = NULL WHERE blob_hash = ?1 AND "
                 "object_key = ?2",
                 {p.blob_hash, *p.object_key});
    if (!n) return fail(n.error());
    return O::Applied;
  }
  // Comes before the size check, so size_bytes may be 0 here. An object_key sent along with chunks
  // is not stored.
  if (!p.chunks_b64.empty()) return store_inline(conn, p);
  if (p.size_bytes != 0) {
    const std::optional<std::int64_t> epoch =
        p.object_key ? std::optional<std::int64_t>(p.object_epoch.value_or(0)) : std::nullopt;
    // The CASE tests see the row as it was before the update. A row with key A and epoch 3 that
    // receives B and 5 keeps A, 3 and its sync. A row without a key takes B and 5, and sync
    // becomes 1, even after a retraction.
    auto n = run(conn,
                 "INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, "
                 "last_seen_at, object_key, object_epoch) VALUES (?1, ?2, ?3, ?4, 1, 0, ?5, ?5, ?6, ?7) ON "
                 "CONFLICT(blob_hash) DO UPDATE SET last_seen_at = excluded.last_seen_at, sync = CASE WHEN "
                 "attachments.object_key IS NULL AND excluded.object_key IS NOT NULL THEN 1 ELSE attachments.sync END, "
                 "object_epoch = CASE WHEN attachments.object_key IS NULL THEN excluded.object_epoch ELSE "
                 "attachments.object_epoch END, object_key = COALESCE(attachments.object_key, excluded.object_key)",
                 {p.blob_hash, file_name_of(p), p.mime_type, p.size_bytes, time::now_rfc3339(), p.object_key, epoch});
    if (!n) return fail(n.error());
    return O::Applied;
  }
  log()->warn("attachment_blob reference with size_bytes == 0, treating as malformed");
  return O::Malformed;
}

}  // namespace velbrin::sync::merge
