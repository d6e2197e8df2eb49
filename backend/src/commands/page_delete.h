// Deleting pages: the writer's delete with its cascade, the blank-page test and the sweep of
// blank orphan pages.
//
//   auto r = commands::delete_focus(db, *engine, slot, page_id);      // tombstone "delete_page"
//   auto n = commands::cleanup_orphan_pages(db, *engine, slot);       // tombstones "cleanup_orphan_page"
//
// Each page's removal runs in one SAVEPOINT: it either goes with everything that hangs on it or
// stays exactly as it was. Pages that continue a deleted page lose their parent link first, so a
// page that is somebody's parent can always be deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

// The process-wide flag the sync engine sets before its first-pull sweep; while sync is enabled
// the sweep removes nothing until it is set. Answers the previous value.
bool mark_first_pull_sweep_started();
bool first_pull_sweep_started();
// Tests only.
void reset_first_pull_sweep_started();

// Removes the page with its block items, blocks, session markers, focus sessions, lines and
// full-text row, detaches its pins (non-closed ones become 'orphaned') and clears the parent link
// of pages that continue it; all in one SAVEPOINT (lock held by the caller). Answers the number of
// page rows deleted (0 or 1).
[[nodiscard]] Result<std::int64_t> delete_page_cascade(const db::Connection& conn, std::string_view page_id);

// Blank: the row exists; notes blank or absent; no trail; empty document; no lines. A page that
// still has blocks, focus sessions or pages continuing it is not blank either: removing it would
// lose them or fail on their references.
[[nodiscard]] Result<bool> page_is_blank(const db::Connection& conn, std::string_view page_id);

// Command delete_focus (db, engine, workerSlot; pageId).
[[nodiscard]] Result<void> delete_focus(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                        std::string_view page_id);
// The blank-page sweep (also run by the sync worker after its first pull). Pages of today's local
// date are left alone: the page view opens today's page right after the sweep, and a blank one
// would only be deleted and created again.
[[nodiscard]] Result<std::int64_t> sweep_orphan_pages(db::DbHandle& db, op_log::OpLogEngine& engine);
// Command cleanup_orphan_pages (db, engine, workerSlot).
[[nodiscard]] Result<std::int64_t> cleanup_orphan_pages(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                        sync::config::WorkerSlot& slot);

}  // namespace velbrin::commands
