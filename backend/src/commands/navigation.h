// Moving between pages and along their links: the adjacent non-blank page, the chain of focus
// parents, the trail of a page, and the open focuses.
//
//   auto next = commands::get_adjacent_page(db, page_id, "next");     // nullopt at the end
//   auto chain = commands::get_focus_lineage(db, page_id);            // oldest first
//
// Parent links are stored as given, loops included; every walk over them visits each page at
// most once, so a loop ends the walk instead of spinning under the database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

// The pages P's parent links lead to, nearest first, each at most once; P itself is never among
// them. The walk ends at a page without parent, at a parent that has no row, or at a page
// already taken.
[[nodiscard]] Result<std::vector<models::Page>> focus_ancestors(const db::Connection& conn, std::string_view page_id);

// Command get_adjacent_page (db; pageId, direction): "next" walks forward, anything else back.
[[nodiscard]] Result<std::optional<models::PageWithLines>> get_adjacent_page(db::DbHandle& db,
                                                                             std::string_view page_id,
                                                                             std::string_view direction);
// Command get_focus_lineage (db; pageId): the page and its ancestors by date, then number.
[[nodiscard]] Result<std::vector<models::PageSummary>> get_focus_lineage(db::DbHandle& db, std::string_view page_id);
// Command set_focus_parent (db, engine, workerSlot; pageId, parentId).
[[nodiscard]] Result<void> set_focus_parent(db::DbHandle& db, op_log::OpLogEngine& engine,
                                            sync::config::WorkerSlot& slot, std::string_view page_id,
                                            std::string_view parent_id);
// Refuses to put a page into a continuous trail that already has another page:
// "continuous_trail_has_canonical_page" (lock held by the caller).
[[nodiscard]] Result<void> check_continuous_trail_target(const db::Connection& conn, std::string_view page_id,
                                                         std::string_view lineage_id);
// Moves a page (and the pins taken from it) into a trail or out of one, in one transaction;
// refuses to move the page of a continuous trail ("cannot_repoint_continuous_canonical").
[[nodiscard]] Result<void> apply_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view page_id,
                                               const std::optional<std::string>& lineage_id);
// The same operation under its other name.
[[nodiscard]] Result<void> write_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view page_id,
                                               const std::optional<std::string>& lineage_id);
// Command set_focus_lineage (db, engine, workerSlot; pageId, lineageId).
[[nodiscard]] Result<void> set_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine,
                                             sync::config::WorkerSlot& slot, std::string_view page_id,
                                             const std::optional<std::string>& lineage_id);
// Command get_focus_picker_list (db): pages with a non-empty focus line, newest change first, at most 100.
[[nodiscard]] Result<std::vector<models::PageSummary>> get_focus_picker_list(db::DbHandle& db);
// The focus-line write: stores the text unchanged, reindexes the page, records the operation.
[[nodiscard]] Result<void> write_what_matters_now(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                  std::string_view page_id, std::string_view text);
// Command update_what_matters_now (db, engine, workerSlot; pageId, text).
[[nodiscard]] Result<void> update_what_matters_now(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                   sync::config::WorkerSlot& slot, std::string_view page_id,
                                                   std::string_view text);
// Command get_open_focuses (db).
[[nodiscard]] Result<std::vector<models::PageSummary>> get_open_focuses(db::DbHandle& db);

}  // namespace velbrin::commands
