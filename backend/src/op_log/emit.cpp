/*
 * Turns local changes into op-log operations. Page, pin, lineage and Yjs changes share one path:
 * record_of wraps the fields in a payload with the sub-operation and the id, and emit_record hands
 * the result to apply_silently. Settings build a flat payload without a doc_id, and attachments go
 * through AttachmentBlobPayload and apply_attachment_op. emit_page_blob_before_write calls the
 * engine directly, because its caller needs the stamp back. Nothing is kept between calls: the
 * engine holds the clock, and the caller's connection receives the rows.
 */
#include "op_log/emit.h"

#include <array>

#include "attachments/blob_payload.h"
#include "encoding/base64.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "op_log/op_kind.h"
#include "op_log/record.h"

namespace velbrin::op_log {

namespace {

// The id goes in twice, as the operation's doc_id and in the payload under id_key: kind "pin_op",
// key "pin_id" and id "s1" give doc_id s1 and "pin_id":"s1". The order of the assignments does not
// matter, since nlohmann::json objects keep their keys sorted. stamp_row stays at its default,
// true.
NewOp record_of(std::string_view kind, std::string_view id_key, std::string_view id, std::string_view sub_op,
               nlohmann::json fields, std::int32_t stream) {
  nlohmann::json payload = nlohmann::json::object();
  payload["op"] = std::string(sub_op);
  payload[std::string(id_key)] = std::string(id);
  payload["fields"] = std::move(fields);
  return NewOp{std::string(kind), std::string(id), std::move(payload), stream};
}

bool emit_record(OpLogEngine& engine, const db::Connection& conn, std::string_view kind, std::string_view id_key,
                 std::string_view id, std::string_view sub_op, nlohmann::json fields, std::int32_t stream) {
  return apply_silently(engine, conn, record_of(kind, id_key, id, sub_op, std::move(fields), stream));
}

}  // namespace

bool is_device_local_setting(std::string_view key) {
  // The size is written out, so a seventh key does not compile until the 6 is raised. Raised too
  // far, the spare entries would be empty views and match an empty key.
  static constexpr std::array<std::string_view, 6> kLocal{"ui_scale", "sync_revoked", "global_shortcut", "sync_rotation_pending",
                                                          "snapshot_last_seq", "encryption_enabled"};
  for (auto k : kLocal)
    if (k == key) return true;
  return false;
}

bool emit_page_blob(OpLogEngine& engine, const db::Connection& conn, std::string_view page_id, std::string_view sub_op,
                    nlohmann::json fields) {
  return emit_record(engine, conn, kPageBlob, "page_id", page_id, sub_op, std::move(fields), 1);
}

std::optional<std::int64_t> emit_page_blob_before_write(OpLogEngine& engine, const db::Connection& conn,
                                                        std::string_view page_id, std::string_view sub_op,
                                                        nlohmann::json fields) {
  NewOp op = record_of(kPageBlob, "page_id", page_id, sub_op, std::move(fields), 1);
  op.stamp_row = false;
  // Uses apply rather than apply_silently, whose bool would lose the stamp. The failure is
  // therefore logged here, with page_id, because op has been moved away.
  auto r = engine.apply(conn, std::move(op));
  if (!r) {
    logging::logger("velbrin_lib::op_log")
        ->warn("op_log apply failed silently (kind={}, doc_id={}): {}", kPageBlob, debug_optional(std::string(page_id)),
               r.error().message);
    return std::nullopt;
  }
  // Joins the clock pair into one comparable integer: 1000 ms with counter 2 gives 1000 * 65536 +
  // 2 = 65,536,002.
  return hlc::pack(r->physical_ms, r->logical);
}

bool emit_pin_op(OpLogEngine& engine, const db::Connection& conn, std::string_view pin_id, std::string_view sub_op,
                 nlohmann::json fields) {
  return emit_record(engine, conn, kPinOp, "pin_id", pin_id, sub_op, std::move(fields), 0);
}

bool emit_lineage_op(OpLogEngine& engine, const db::Connection& conn, std::string_view lineage_id,
                     std::string_view sub_op, nlohmann::json fields) {
  return emit_record(engine, conn, kLineageOp, "lineage_id", lineage_id, sub_op, std::move(fields), 0);
}

bool emit_setting_op(OpLogEngine& engine, const db::Connection& conn, std::string_view key,
                     const std::optional<std::string>& value) {
  if (is_device_local_setting(key)) return false;
  nlohmann::json payload = nlohmann::json::object();
  payload["op"] = "set";
  payload["key"] = std::string(key);
  // A cleared setting is written as an explicit null, which keeps it distinct from a setting whose
  // text is empty.
  payload["value"] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  return apply_silently(engine, conn, NewOp{std::string(kSettingOp), std::nullopt, std::move(payload), 0});
}

bool emit_page_yjs(OpLogEngine& engine, const db::Connection& conn, std::string_view page_id,
                   std::span<const std::uint8_t> update, std::string_view content_json) {
  nlohmann::json fields = nlohmann::json::object();
  // JSON strings cannot carry arbitrary bytes, hence base64: a four-byte update becomes eight
  // characters, padding included.
  fields["update"] = encoding::base64_encode(update);
  fields["content_json"] = std::string(content_json);
  return emit_record(engine, conn, kPageYjs, "page_id", page_id, "yjs_update", std::move(fields), 2);
}

Result<std::optional<std::string>> read_filename_row(const db::Row& row) { return row.opt_text(0); }

Result<void> emit_attachment_reference(OpLogEngine& engine, const db::Connection& conn, std::string_view blob_hash,
                                       const std::optional<std::string>& mime_type, std::int64_t size_bytes,
                                       std::string_view object_key, std::int64_t object_epoch) {
  auto payload = attachments::AttachmentBlobPayload::reference(std::string(blob_hash), mime_type, size_bytes,
                                                               std::string(object_key), object_epoch);
  auto name = conn.query_row("SELECT filename FROM attachments WHERE blob_hash = ?1", {blob_hash}, read_filename_row);
  // The tests run from the outside in: the query succeeded, the column is not null, the name is
  // not empty. Each one guards the dereference after it. If one fails, the reference is still
  // recorded, without a filename.
  if (name && *name && !(*name)->empty()) payload.filename = **name;
  return apply_attachment_op(engine, conn, blob_hash, payload);
}

Result<void> emit_attachment_retraction(OpLogEngine& engine, const db::Connection& conn, std::string_view blob_hash,
                                        const std::optional<std::string>& mime_type, std::int64_t size_bytes,
                                        std::string_view object_key) {
  auto payload = attachments::AttachmentBlobPayload::retraction(std::string(blob_hash), mime_type, size_bytes,
                                                                std::string(object_key));
  return apply_attachment_op(engine, conn, blob_hash, payload);
}

}  // namespace velbrin::op_log
