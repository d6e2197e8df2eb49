/*
 * Answers two reads over the pages table: a window of past pages and the totals about the writing.
 * The window is built in two stages: one query picks candidate pages, more of them than asked for,
 * then three reads over that batch's ids collect lines, open pins and backlinks into lookups keyed
 * by page id. build_thread_summaries joins pages and lookups into the answer. Both commands hold
 * the database lock from the first read to the last, and a failed read ends the call with its
 * error, never a partial answer.
 */
#include "commands/thread.h"

#include <limits>

#include "commands/days.h"
#include "commands/shared.h"

namespace velbrin::commands {
namespace {

// Relies on the column order of the grouped queries below: id first, count second. A column that
// can't be read becomes an error, which fails the whole query.
Result<std::pair<std::string, std::int64_t>> id_count(const db::Row& row) {
  auto id = row.text(0);
  if (!id) return fail(id.error());
  auto n = row.integer(1);
  if (!n) return fail(n.error());
  return std::pair{std::move(*id), *n};
}

}  // namespace

Result<std::pair<std::string, std::int64_t>> read_pin_count_row(const db::Row& row) { return id_count(row); }
Result<std::pair<std::string, std::int64_t>> read_backlink_count_row(const db::Row& row) { return id_count(row); }

Result<std::vector<models::PageSummary>> get_thread(db::DbHandle& db, std::int64_t limit, std::int64_t offset,
                                                    const std::optional<std::string>& order_by) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // The caller's text only chooses between two fixed clauses and never enters the SQL. The match
  // is exact, so "UPDATED_AT" sorts by date.
  const std::string order = order_by && *order_by == "updated_at" ? "ORDER BY p.updated_at DESC, p.page_number DESC"
                                                                  : "ORDER BY p.date DESC, p.page_number DESC";
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Reads four candidates per page asked for, to make up for blank ones dropped later: 20 fetches
  // 80. The range checks keep the multiplication from overflowing.
  const std::int64_t four = limit > kMax / 4 ? kMax : (limit < std::numeric_limits<std::int64_t>::min() / 4 ? limit : limit * 4);
  // Matters for negative limits: -1 gives -4 above, and the maximum restores -1, which SQLite
  // takes as no limit.
  const std::int64_t fetch = std::max(four, limit);
  // Any one sign of content makes a candidate. A document with no text in it still passes, as its
  // JSON isn't empty.
  auto pages = conn.query_map(
      "SELECT p.* FROM pages p WHERE p.lineage_id IS NOT NULL OR (p.what_matters_now IS NOT NULL AND "
      "p.what_matters_now != '') OR (p.content_json IS NOT NULL AND p.content_json != '') OR EXISTS (SELECT 1 FROM "
      "lines WHERE page_id = p.id) " +
          order + " LIMIT ? OFFSET ?",
      {fetch, offset}, models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageSummary> out;
  if (pages->empty() || limit == 0) return out;
  std::string placeholders;
  db::Params ids;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    placeholders += i ? ",?" : "?";
    ids.emplace_back((*pages)[i].id);
  }
  ThreadLookups lk;
  struct LineRow {
    std::string page_id;
    std::string text;
  };
  auto lines = conn.query_map("SELECT page_id, position, text FROM lines WHERE page_id IN (" + placeholders +
                                  ") ORDER BY page_id, position ASC",
                              ids, [](const db::Row& r) -> Result<LineRow> {
                                auto p = r.text(0);
                                if (!p) return fail(p.error());
                                // The position is read only to fail on a bad value; the order
                                // itself comes from the query.
                                if (auto pos = r.integer(1); !pos) return fail(pos.error());
                                auto t = r.text(2);
                                if (!t) return fail(t.error());
                                return LineRow{std::move(*p), std::move(*t)};
                              });
  if (!lines) return fail(db_error_to_string(lines.error()));
  for (auto& l : *lines) {
    auto& preview = lk.preview_lines[l.page_id];
    // Lines arrive by position, so the first three seen are the preview, while the count below
    // takes in every line.
    if (preview.size() < 3) preview.push_back(std::move(l.text));
    ++lk.line_count[l.page_id];
  }
  auto pins = conn.query_map("SELECT source_page_id, COUNT(*) FROM shared_objects WHERE source_page_id IN (" +
                                 placeholders + ") AND status != 'closed' GROUP BY source_page_id",
                             ids, read_pin_count_row);
  if (!pins) return fail(db_error_to_string(pins.error()));
  for (auto& [id, n] : *pins) lk.pin_count[id] = n;
  auto backs = conn.query_map("SELECT target_page_id, COUNT(*) FROM page_refs WHERE target_page_id IN (" + placeholders +
                                  ") GROUP BY target_page_id",
                              ids, read_backlink_count_row);
  if (!backs) return fail(db_error_to_string(backs.error()));
  for (auto& [id, n] : *backs) lk.backlink_count[id] = n;
  return build_thread_summaries(*pages, limit, lk);
}

Result<models::GroundData> get_ground_data(db::DbHandle& db) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  models::GroundData g;
  // MIN over an empty table still gives one row, holding NULL, so the date is read as optional.
  auto first = conn.query_row("SELECT MIN(date) FROM pages", {}, [](const db::Row& r) { return r.opt_text(0); });
  if (!first) return fail(db_error_to_string(first.error()));
  g.first_write_date = std::move(*first);
  auto total = conn.query_row("SELECT COUNT(*) FROM pages", {}, [](const db::Row& r) { return r.integer(0); });
  if (!total) return fail(db_error_to_string(total.error()));
  g.total_pages = *total;
  auto dates = writing_dates(conn);
  if (!dates) return fail(db_error_to_string(dates.error()));
  g.writing_dates = std::move(*dates);
  auto shifts = recent_shifts(conn);
  if (!shifts) return fail(db_error_to_string(shifts.error()));
  g.recent_shifts = std::move(*shifts);
  return g;
}

}  // namespace velbrin::commands
