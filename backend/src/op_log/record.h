// Recording local operations: the wrappers around OpLogEngine::apply that commands and passes use.
//
//   op_log::apply_silently(engine, guard.conn(), op_log::NewOp{std::string(op_log::kTombstone), page_id,
//                          {{"op", "delete_page"}, {"page_id", page_id}}, 1});
//
// apply_silently never fails its caller: a change that has already been written still stands
// when its operation cannot be recorded, and the failure is one warning in the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachments/blob_payload.h"
#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::op_log {

// Runs engine.apply; on failure logs at warn (target velbrin_lib::op_log)
// "op_log apply failed silently (kind={}, doc_id={}): {}" with the doc id as None or Some("...").
// Answers whether the operation was recorded; command callers ignore it.
bool apply_silently(OpLogEngine& engine, const db::Connection& conn, NewOp op);

// Records one attachment_blob operation (doc_id = blob hash, stream 1). Errors:
// "attachment_blob payload serialize failed: {}", "attachment_blob OpKind invalid: {}",
// "attachment_blob op_log apply failed: {}".
[[nodiscard]] Result<void> apply_attachment_op(OpLogEngine& engine, const db::Connection& conn, std::string_view blob_hash,
                                               const attachments::AttachmentBlobPayload& payload);
// The same with the payload's own blob_hash as the document id.
[[nodiscard]] Result<void> apply_attachment_op(OpLogEngine& engine, const db::Connection& conn,
                                               const attachments::AttachmentBlobPayload& payload);

// Raises applied_hlc_ts (and, for pages, the per-field stamps the payload's "op" names) of the
// row an operation touches to at least `stamp`. Part of apply; exposed for the tests and passes
// that replay recorded operations.
[[nodiscard]] Result<void> stamp_applied_hlc(const db::Connection& conn, std::string_view kind,
                                             const std::optional<std::string>& doc_id, const nlohmann::json& payload,
                                             std::int64_t stamp);

// "None" or Some("id") with quotes and backslashes escaped, as the warning writes a document id.
std::string debug_optional(const std::optional<std::string>& v);

}  // namespace velbrin::op_log
