// Days and their pages: today's page (found or created), further pages of a day, the pages of a
// day as summaries, and the thread list's per-page step.
//
//   auto today = commands::get_or_create_today(db, *engine, slot);
//   auto page = commands::create_new_page(db, *engine, slot, "2026-12-15");
//
// Today is the local calendar date ("%Y-%m-%d") in the machine's time zone at the moment of the
// call; the clock is injectable so the date rule can be checked at chosen instants.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands {

// Answers today's local date text; the default reads the system clock.
using TodayFn = std::function<std::string()>;
// The local calendar date of an instant, "%Y-%m-%d", in the process's time zone.
std::string local_date_at(std::time_t t);

// Command local_today.
std::string local_today();
// Today's highest-numbered page, or a new page 1 of today (recorded "get_or_create_today").
[[nodiscard]] Result<models::PageWithLines> find_or_create_today_page(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                                      const TodayFn& today = {});
// Command get_or_create_today (db, engine, workerSlot): the above, then the nudge.
[[nodiscard]] Result<models::PageWithLines> get_or_create_today(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                                sync::config::WorkerSlot& slot,
                                                                const TodayFn& today = {});
// Command create_new_page (db, engine, workerSlot; date).
[[nodiscard]] Result<models::PageWithLines> create_new_page(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                            sync::config::WorkerSlot& slot, std::string_view date);
// Command get_focuses_for_date (db; date, withContent): `with_content` false leaves each page's
// document out of its summary (a list of the day's pages needs none of them).
[[nodiscard]] Result<std::vector<models::PageSummary>> get_focuses_for_date(db::DbHandle& db, std::string_view date,
                                                                           bool with_content = true);

// Command get_page (db; pageId, date, pageNumber): by id when given, else by date and number;
// absent when no page matches.
[[nodiscard]] Result<std::optional<models::PageWithLines>> get_page(db::DbHandle& db,
                                                                    const std::optional<std::string>& page_id,
                                                                    const std::optional<std::string>& date,
                                                                    const std::optional<std::int64_t>& page_number);
// Command get_page_count_for_date (db; date).
[[nodiscard]] Result<std::int64_t> get_page_count_for_date(db::DbHandle& db, std::string_view date);

// A summary carrying every page field and the four list-dependent ones given.
models::PageSummary page_summary(const models::Page& page, std::vector<std::string> preview, std::int64_t line_count,
                                 std::int64_t pin_count, std::int64_t backlink_count);
// The focus-list summary: three-line preview and line count read for the page, counts 0.
[[nodiscard]] Result<models::PageSummary> focus_list_summary(const db::Connection& conn, const models::Page& page);

struct ThreadLookups {
  std::unordered_map<std::string, std::int64_t> line_count;
  std::unordered_map<std::string, std::vector<std::string>> preview_lines;
  std::unordered_map<std::string, std::int64_t> pin_count;
  std::unordered_map<std::string, std::int64_t> backlink_count;
};
// The thread list's step: drops blank pages, stops after `wanted` summaries.
std::vector<models::PageSummary> build_thread_summaries(const std::vector<models::Page>& pages, std::int64_t wanted,
                                                        const ThreadLookups& lookups);

}  // namespace velbrin::commands
