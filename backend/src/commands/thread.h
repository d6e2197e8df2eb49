// The thread (a window of past pages with previews and counts, blank pages left out) and the
// writing statistics.
//
//   auto window = commands::get_thread(db, 20, 0, std::nullopt);
//   auto ground = commands::get_ground_data(db);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"

namespace velbrin::commands {

// Row readers of the per-page counts: page id (0, text), count (1, integer).
Result<std::pair<std::string, std::int64_t>> read_pin_count_row(const db::Row& row);
Result<std::pair<std::string, std::int64_t>> read_backlink_count_row(const db::Row& row);

// Command get_thread (db; limit, offset, orderBy): orderBy "updated_at" orders by last change,
// anything else by date; offset counts candidate rows before blank pages are dropped.
[[nodiscard]] Result<std::vector<models::PageSummary>> get_thread(db::DbHandle& db, std::int64_t limit,
                                                                  std::int64_t offset,
                                                                  const std::optional<std::string>& order_by);
// Command get_ground_data (db).
[[nodiscard]] Result<models::GroundData> get_ground_data(db::DbHandle& db);

}  // namespace velbrin::commands
