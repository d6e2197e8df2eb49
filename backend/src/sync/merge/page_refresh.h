// Keeping a page's derived data in step after the merge changed its content, and the op-log
// lookups that decide whether a removed page comes back. The refreshes never fail a merge: the
// ones answering Result report a database error for the handler to log, the others log their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::merge {

// A page document parsed once for every derived row a merge refreshes (the same strict parse each
// of them uses); absent when the text is not JSON. The overloads below taking the parsed form or
// its pinned ids do exactly what their text forms do, without parsing the text again.
std::optional<nlohmann::json> parse_document(std::string_view content_json);

// The "pinId" texts of the document's pinned blocks (nodes with attrs.pinId whose type is not
// "pinRef"), in document order. Text that is not JSON gives none.
std::vector<std::string> pinned_block_ids(std::string_view content_json);
std::vector<std::string> pinned_block_ids_of(const nlohmann::json& doc);

// Marks each non-orphaned pin of the page diverged when its block is gone from the stored document.
[[nodiscard]] Result<void> recompute_pin_divergence(const db::Connection& conn, std::string_view page_id);
// The same with the pinned ids of the stored document already known.
[[nodiscard]] Result<void> recompute_pin_divergence(const db::Connection& conn, std::string_view page_id,
                                                    const std::vector<std::string>& pinned);
// Re-opens orphaned pins whose block the document carries again.
[[nodiscard]] Result<void> rescue_orphaned_pins(const db::Connection& conn, std::string_view page_id,
                                                std::string_view content_json);
[[nodiscard]] Result<void> rescue_orphaned_pins(const db::Connection& conn, std::string_view page_id,
                                                const std::vector<std::string>& pinned);
// Makes attachments the document refers to wanted again when they were swept here.
void rearm_swept_attachments(const db::Connection& conn, std::string_view content_json);
void rearm_swept_attachments_of(const db::Connection& conn, const nlohmann::json& doc);
// rearm_swept_attachments on the text a one-column SELECT (bound with id) reads.
void rearm_from_stored_text(const db::Connection& conn, std::string_view select_sql, std::string_view id);
// Full-text row, page references and pin references of the page, from its stored document (read
// and parsed once for all three).
void refresh_after_content_merge(const db::Connection& conn, std::string_view page_id);
// The same when the caller has parsed the stored document already (stored_doc is parse_document
// of the text the page row holds now; absent for NULL or text that is not JSON).
void refresh_after_content_merge(const db::Connection& conn, std::string_view page_id,
                                 const std::optional<nlohmann::json>& stored_doc);

// Newest stamps in op_log for the page (errors and NULL read as absent).
std::optional<std::int64_t> latest_delete_page_tombstone(const db::Connection& conn, std::string_view page_id);
std::optional<std::int64_t> latest_cleanup_tombstone(const db::Connection& conn, std::string_view page_id);
std::optional<std::int64_t> latest_content_op_stamp(const db::Connection& conn, std::string_view page_id);
// (date, page number) of the page's oldest creation operation in op_log.
std::optional<std::pair<std::string, std::int64_t>> first_create_op_fields(const db::Connection& conn,
                                                                           std::string_view page_id);

// A page field that restore_latest_field may write, with its stamp column.
enum class PageField { Lineage, Focus, Shifted };
// Writes the field from the newest page_blob operation of sub_op (path "$.fields.<field>") with
// that operation's stamp; no such operation changes nothing. A trail removed here is read as where
// its members went (live_trail); one that has not arrived is written as NULL. The reflection's
// finished flag follows its text. The page's applied stamp rises to the operation's, as where that
// operation was merged into the page. Only operations stamped at or after since count (a page brought back after its
// deletion takes nothing from before it; a change stamped like the deletion outlives it, as where it
// reached the page before the deletion did).
[[nodiscard]] Result<void> restore_latest_field(const db::Connection& conn, std::string_view page_id,
                                                std::string_view sub_op, std::string_view field_name,
                                                PageField column, std::int64_t since = 0);

}  // namespace velbrin::sync::merge
