// Continuous trails: one living document kept in the trail's canonical page, the page of the trail
// with the earliest created_at (found anew at every call; nothing stores it).
//
//   auto page = trails::get_canonical_trail_page(db, trail_id);            // nullopt: none
//   trails::save_trail_content(db, engine, slot, trail_id, page_id, doc);  // page_blob + pin_ops
//   auto merged = trails::append_page_to_canonical(db, source_id, trail_id);
//
// The merge stays on this device: it records no operation and does not nudge the sync worker.
// Documents are refused when their brackets nest deeper than kMaxDocumentDepth (document_walk.h),
// so no copy or walk of a document (here or in the cache and reference refreshes) can run out of
// stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/document_walk.h"
#include "commands/pin_cache.h"
#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "models/page.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::trails {

// "SELECT mode FROM lineages WHERE id = ?"; no row gives "Query returned no rows".
[[nodiscard]] Result<std::string> read_lineage_mode(const db::Connection& conn, std::string_view lineage_id);
// "SELECT * FROM pages WHERE lineage_id = ? ORDER BY created_at ASC LIMIT 1"
[[nodiscard]] Result<models::Page> read_first_page_of_lineage(const db::Connection& conn,
                                                              std::string_view lineage_id);

[[nodiscard]] Result<std::optional<models::PageWithLines>> get_canonical_trail_page(db::DbHandle& db,
                                                                                   std::string_view lineage_id);
// The storage half of save_trail_content, under its own hold, statements one by one.
[[nodiscard]] Result<std::vector<commands::PinCacheChange>> write_trail_content(db::DbHandle& db, std::string_view page_id,
                                                                      std::string_view content_json);
// page_blob "save_trail_content" {"content_json" (as text), "lineage_id"} for the page.
void emit_trail_content_op(op_log::OpLogEngine& engine, const db::Connection& conn, std::string_view lineage_id,
                           std::string_view page_id, std::string_view content_json);
[[nodiscard]] Result<void> save_trail_content(db::DbHandle& db, op_log::OpLogEngine& engine,
                                              sync::config::WorkerSlot& slot, std::string_view lineage_id,
                                              std::string_view page_id, std::string_view content_json);
[[nodiscard]] Result<models::PageWithLines> append_page_to_canonical(db::DbHandle& db, std::string_view source_page_id,
                                                                     std::string_view lineage_id);

}  // namespace velbrin::trails
