// Pages across days: the removal of empty day markers from continuous-trail documents, and the
// copy of a page onto a new day.
//
//   auto removed = commands::cleanup_empty_day_markers(db);
//   auto copy = commands::clone_page_for_new_day(db, *engine, slot, page_id, "2026-12-16");
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/days.h"
#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

// Removes, in place, each top-level dayMarker not dated `today` whose section (the nodes up to
// the next marker) holds no text; answers how many it removed.
std::int64_t remove_empty_day_markers(nlohmann::json& doc, std::string_view today);
// Command cleanup_empty_day_markers (db): over every continuous-trail page; device-local.
[[nodiscard]] Result<std::int64_t> cleanup_empty_day_markers(db::DbHandle& db, const TodayFn& today = {});

// Command clone_page_for_new_day (db, engine, workerSlot; pageId, targetDate): a new page with the
// source's document (pin and block ids stripped), focus line and trail.
[[nodiscard]] Result<models::PageWithLines> clone_page_for_new_day(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                                   sync::config::WorkerSlot& slot,
                                                                   std::string_view source_page_id,
                                                                   std::string_view target_date);

}  // namespace velbrin::commands
