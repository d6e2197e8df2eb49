/*
 * Turns bytes into a stored blob and its row. The checks and the slow staging run before the
 * database lock is taken; publishing the blob, choosing the sync flag, the upsert and reading the
 * flag back share one hold of it. Bytes added twice have the same hash and so land on the same
 * row.
 */
#include "attachments/records/insert.h"

#include "attachments/blob_store.h"
#include "attachments/records/sync_gate.h"
#include "attachments/source_file.h"
#include "time/time.h"

namespace velbrin::attachments {

Result<AttachmentRow> insert_attachment(const DataDir& data_dir, db::DbHandle& db, std::span<const std::uint8_t> bytes,
                                        std::string_view filename, const std::optional<std::string>& mime_type,
                                        std::optional<bool> sync) {
  if (bytes.empty()) return fail("file is empty");
  if (bytes.size() > kMaxAttachmentBytes) return fail(too_large_text(bytes.size()));
  if (!data_dir) return fail(data_dir.error());
  // Written and flushed beside its hash before the lock is taken; under the lock it only takes
  // its name.
  auto blob = StagedBlob::stage(*data_dir, bytes);
  if (!blob) return fail("write blob: " + blob.error().message);
  const std::string& hash = blob->hash();

  // An empty type counts as none given, so the file name decides, and the result may still be no
  // type.
  const std::optional<std::string> type =
      mime_type && !mime_type->empty() ? mime_type : guess_mime_type(filename);
  const std::string now = time::now_rfc3339();

  auto g = db.lock();
  if (!g) return fail(g.error());
  if (auto w = blob->publish(); !w) return fail("write blob: " + w.error().message);

  std::int64_t flag = 0;
  std::int64_t retry_at = 0;
  if (sync) {
    flag = *sync ? 1 : 0;
  } else {
    // A gate that fails to load is treated like one that is not ready: the row is stored unshared
    // and the insert goes on.
    auto gate = load_sync_gate(g->conn());
    if (gate && gate->ready()) {
      flag = 1;
      // At a clock of 1000 ms the first upload is due at 21000; a clock before the epoch counts as
      // 0.
      retry_at = std::max<std::int64_t>(time::now_ms(), 0) + kFirstUploadDelayMs;
    }
  }
  // On a conflict sync, created_at and upload_retry_at_ms are left as stored, so adding a file
  // again never changes its sharing. Clearing gc_swept and setting has_local brings a swept row
  // back into use.
  auto up = g->conn().execute(
      "INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, last_seen_at, "
      "upload_retry_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6, ?7) ON CONFLICT(blob_hash) DO UPDATE SET filename = "
      "excluded.filename, mime_type = excluded.mime_type, size_bytes = excluded.size_bytes, has_local = 1, gc_swept = "
      "0, last_seen_at = excluded.last_seen_at",
      {hash, filename, type, static_cast<std::int64_t>(bytes.size()), flag, now, retry_at});
  if (!up) return fail(up.error());
  // The stored flag can differ from the one computed above when the row already existed, so it is
  // read back for the answer.
  auto stored = g->conn().query_row("SELECT sync FROM attachments WHERE blob_hash = ?1", {hash},
                                    [](const db::Row& r) { return r.integer(0); });
  if (!stored) return fail(stored.error());
  return AttachmentRow{hash, std::string(filename), type, static_cast<std::int64_t>(bytes.size()), *stored != 0,
                       true, now};
}

}  // namespace velbrin::attachments
