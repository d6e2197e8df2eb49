// The lines of a page: appending, inserting at a position, changing text or state, deleting and
// reordering. Every change records a page_blob operation of the line's page and nudges the sync
// worker inside the same hold of the database lock.
//
//   auto line = commands::insert_line_at(db, *engine, slot, page_id, 2, "second");
//   auto r = commands::reorder_lines(db, *engine, slot, page_id, {"c", "a", "b"});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/line.h"
#include "models/save_line_input.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

// Rewrites the page's full-text row with its line texts joined by "\n" (lock held by the caller).
// The insert's failure is ignored; a failed read or delete is returned.
[[nodiscard]] Result<void> reindex_page_from_lines(const db::Connection& conn, std::string_view page_id);

// Command save_line (db, engine, workerSlot; pageId, input).
[[nodiscard]] Result<models::Line> save_line(db::DbHandle& db, op_log::OpLogEngine& engine,
                                             sync::config::WorkerSlot& slot, std::string_view page_id,
                                             const models::SaveLineInput& input);
// Command insert_line_at (db, engine, workerSlot; pageId, position, text).
[[nodiscard]] Result<models::Line> insert_line_at(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                  sync::config::WorkerSlot& slot, std::string_view page_id,
                                                  std::int64_t position, std::string_view text);
// Command update_line_text (db, engine, workerSlot; lineId, text).
[[nodiscard]] Result<void> update_line_text(db::DbHandle& db, op_log::OpLogEngine& engine,
                                            sync::config::WorkerSlot& slot, std::string_view line_id,
                                            std::string_view text);
// Command strike_line (db, engine, workerSlot; lineId, state).
[[nodiscard]] Result<void> strike_line(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                       std::string_view line_id, std::string_view state);
// Command delete_line (db, engine, workerSlot; lineId).
[[nodiscard]] Result<void> delete_line(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                       std::string_view line_id);
// Command reorder_lines (db, engine, workerSlot; pageId, lineIds): one transaction, all or none.
[[nodiscard]] Result<void> reorder_lines(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                         std::string_view page_id, const std::vector<std::string>& line_ids);

}  // namespace velbrin::commands
