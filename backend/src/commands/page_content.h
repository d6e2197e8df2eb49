// Saving a page's document: the page row, its full-text row, the caches of the pins taken from
// it, its page references and pin references, the operations that carry the change to other
// devices, and the nudge of the sync worker.
//
//   auto r = commands::save_page_content(db, *engine, slot, page_id, content_json, std::nullopt);
//   if (!r) reply_error(r.error().message);
//
// Atomicity: the derived rows and the page row are written in one SAVEPOINT, so a failure leaves
// nothing half-written and answers the failing statement's own text. save_page_content records
// its operations and nudges the worker in the same hold of the database lock, so two racing saves
// of one page record in the order in which they wrote, and a stored document is always recorded.
//
// Yjs: the page row keeps the editor's whole state as given; the page_yjs operation carries only
// the update since the state the page held before the save (that one is in the log already), so
// the log grows by the edit, not by the document's state, at every save of a living document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/pin_cache.h"
#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

using YjsBytes = std::optional<std::vector<std::uint8_t>>;

// The write of a save on a connection whose lock the caller holds, without a transaction of its
// own: page row, full-text row (its errors ignored), pin caches, page references, pin references.
// `content_stamp`, when given, is the stamp of the content save recorded just before in the same
// transaction: the page row's applied_hlc_ts and hlc_content are raised to it by the same UPDATE.
[[nodiscard]] Result<std::vector<PinCacheChange>> write_page_content_locked(
    const db::Connection& conn, std::string_view page_id, std::string_view content_json, const YjsBytes& yjs_state,
    std::optional<std::int64_t> content_stamp = std::nullopt);
// The same under its own hold of the lock and inside one SAVEPOINT (the local-image backfill).
[[nodiscard]] Result<std::vector<PinCacheChange>> write_page_content(db::DbHandle& db, std::string_view page_id,
                                                                     std::string_view content_json,
                                                                     const YjsBytes& yjs_state);

// Rewrites the page's page_refs rows from its document; a document that is not JSON keeps them.
[[nodiscard]] Result<void> refresh_page_refs(const db::Connection& conn, std::string_view page_id,
                                             std::string_view content_json);
// The same for a document the caller has already parsed.
[[nodiscard]] Result<void> refresh_page_refs_of(const db::Connection& conn, std::string_view page_id,
                                                const nlohmann::json& doc);

// A saved document parsed once for all its derived rows: absent when the text is not JSON.
using ParsedDocument = std::optional<nlohmann::json>;
[[nodiscard]] ParsedDocument parse_saved_document(std::string_view content_json);
// The full-text content of a parsed document ("" when absent or when it yields no piece).
[[nodiscard]] std::string saved_document_text(const ParsedDocument& doc);
// The pin caches, page references and pin references of a saved document, in that order; a
// document that is not JSON changes none of them. The first failure ends the refresh.
[[nodiscard]] Result<std::vector<PinCacheChange>> refresh_derived_rows(const db::Connection& conn,
                                                                       std::string_view page_id,
                                                                       const ParsedDocument& doc);
// page_yjs when Yjs bytes came (an empty list too), else page_blob "save_page_content".
void emit_content_op(op_log::OpLogEngine& engine, const db::Connection& conn, std::string_view page_id,
                     std::string_view content_json, const YjsBytes& yjs_state);
// One pin_op "update_pin_content" {"content", "title"} per change, in list order.
void emit_pin_cache_updates(op_log::OpLogEngine& engine, const db::Connection& conn,
                            const std::vector<PinCacheChange>& changes);

// Command save_page_content (db, engine, workerSlot; pageId, contentJson, yjsState).
[[nodiscard]] Result<void> save_page_content(db::DbHandle& db, op_log::OpLogEngine& engine,
                                             sync::config::WorkerSlot& slot, std::string_view page_id,
                                             std::string_view content_json, const YjsBytes& yjs_state);
// Command save_page_content_with_pin_refresh (db, engine; pageId, contentJson, yjsState): no nudge.
[[nodiscard]] Result<void> save_page_content_with_pin_refresh(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                              std::string_view page_id, std::string_view content_json,
                                                              const YjsBytes& yjs_state);
// Command update_what_shifted (db, engine, workerSlot; pageId, text).
[[nodiscard]] Result<void> update_what_shifted(db::DbHandle& db, op_log::OpLogEngine& engine,
                                               sync::config::WorkerSlot& slot, std::string_view page_id,
                                               const std::optional<std::string>& text);

}  // namespace velbrin::commands
