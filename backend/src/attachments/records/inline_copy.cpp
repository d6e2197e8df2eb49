/*
 * Looks through the committed attachment_blob operations of one hash and answers true at the first
 * whose payload carries chunks. A NULL, unreadable or chunkless payload does not count, so a hash
 * without operations answers false.
 */
#include "attachments/records/inline_copy.h"

#include "attachments/blob_payload.h"

namespace velbrin::attachments {

Result<bool> has_committed_inline_copy(const db::Connection& conn, std::string_view blob_hash) {
  auto payloads = conn.query_map(
      "SELECT payload_blob FROM op_log WHERE op_kind = 'attachment_blob' AND doc_id = ?1 AND state = 'committed'",
      {blob_hash}, [](const db::Row& r) -> Result<std::optional<db::Blob>> {
        // The column may hold text or a blob; text is copied into bytes so that one parser serves
        // both.
        if (r.storage_class(0) == db::StorageClass::Text) {
          auto t = r.text(0);
          if (!t) return fail(t.error());
          return std::optional<db::Blob>(db::Blob(t->begin(), t->end()));
        }
        return r.opt_blob(0);
      });
  if (!payloads) return fail(payloads.error());
  for (const auto& p : *payloads) {
    if (!p) continue;
    auto parsed = parse_attachment_blob_payload(std::span<const std::uint8_t>(*p));
    if (parsed && !parsed->chunks_b64.empty()) return true;
  }
  return false;
}

}  // namespace velbrin::attachments
