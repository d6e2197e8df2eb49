// The emitters: one fixed operation form per kind of local change, recorded after the caller's
// own writes succeeded, with the database lock held. Record and setting emitters never fail their
// caller (op_log::apply_silently); the attachment emitters return the recording's error text.
//
//   op_log::emit_page_blob(*engine, conn, page_id, "update_what_matters_now", {{"text", text}});
//   op_log::emit_setting_op(*engine, conn, "close_to_tray", "true");
//
// The record and setting emitters answer whether an operation was recorded (false for a failure,
// already logged, or a device-local setting); callers other than the backfill ignore it.
//
// Payloads are JSON objects written compactly with keys in ascending byte order at every depth;
// "content_json" is always the document's text inside a JSON string. Streams: 0 pins, trails and
// settings; 1 pages, page tombstones and attachments; 2 Yjs updates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::op_log {

// ui_scale, sync_revoked, global_shortcut, sync_rotation_pending, snapshot_last_seq and encryption_enabled: exact,
// case-sensitive; these settings never leave the device.
bool is_device_local_setting(std::string_view key);

// page_blob, stream 1, doc_id = page id: {"fields", "op", "page_id"}.
bool emit_page_blob(OpLogEngine& engine, const db::Connection& conn, std::string_view page_id, std::string_view sub_op,
                    nlohmann::json fields);
// The same operation for a page write that follows it in the same transaction: the page row's
// stamps (applied_hlc_ts and the field's own) are left to that write, which raises them to the
// answered stamp in its own UPDATE. Nothing is answered when nothing was recorded (logged).
std::optional<std::int64_t> emit_page_blob_before_write(OpLogEngine& engine, const db::Connection& conn,
                                                        std::string_view page_id, std::string_view sub_op,
                                                        nlohmann::json fields);
// pin_op, stream 0, doc_id = pin id: {"fields", "op", "pin_id"}.
bool emit_pin_op(OpLogEngine& engine, const db::Connection& conn, std::string_view pin_id, std::string_view sub_op,
                 nlohmann::json fields);
// lineage_op, stream 0, doc_id = trail id: {"fields", "lineage_id", "op"}.
bool emit_lineage_op(OpLogEngine& engine, const db::Connection& conn, std::string_view lineage_id,
                     std::string_view sub_op, nlohmann::json fields);
// setting_op, stream 0, no doc_id: {"key", "op": "set", "value": text or null}; device-local keys
// record nothing.
bool emit_setting_op(OpLogEngine& engine, const db::Connection& conn, std::string_view key,
                     const std::optional<std::string>& value);
// page_yjs, stream 2, doc_id = page id: {"fields": {"content_json", "update": padded base64},
// "op": "yjs_update", "page_id"}.
bool emit_page_yjs(OpLogEngine& engine, const db::Connection& conn, std::string_view page_id,
                   std::span<const std::uint8_t> update, std::string_view content_json);

// A reference to an attachment's sealed relay object; "filename" comes from the attachment's row
// when it has a non-empty one ("SELECT filename FROM attachments WHERE blob_hash = ?1"; a failed
// lookup only leaves it out).
[[nodiscard]] Result<void> emit_attachment_reference(OpLogEngine& engine, const db::Connection& conn,
                                                     std::string_view blob_hash,
                                                     const std::optional<std::string>& mime_type,
                                                     std::int64_t size_bytes, std::string_view object_key,
                                                     std::int64_t object_epoch);
// The withdrawal of that object: "revoked" true, "object_epoch" null, no "filename".
[[nodiscard]] Result<void> emit_attachment_retraction(OpLogEngine& engine, const db::Connection& conn,
                                                      std::string_view blob_hash,
                                                      const std::optional<std::string>& mime_type,
                                                      std::int64_t size_bytes, std::string_view object_key);

// Row reader of the file-name lookup: column 0 as an optional text.
Result<std::optional<std::string>> read_filename_row(const db::Row& row);

}  // namespace velbrin::op_log
