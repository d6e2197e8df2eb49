/*
 * Moves between pages, follows their parent links, and writes a page's parent, trail and focus
 * line. Functions that are given a DbHandle take the lock themselves, while those given a
 * Connection run under the caller's lock. A write updates the row first and then records the
 * operation in the op log, and the command-level setters nudge the sync worker last.
 * update_what_matters_now and set_focus_lineage let their write step release its lock before they
 * lock again for the nudge.
 */
#include "commands/navigation.h"

#include <algorithm>
#include <unordered_set>

#include "commands/days.h"
#include "commands/document_walk.h"
#include "commands/shared.h"
#include "op_log/emit.h"
#include "search/index.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

// Counts candidate pages looked at, not days or page numbers. With pages 2 to 101 of a date blank
// and page 102 written, a walk from page 1 looks at 2 to 101 and stops short of 102.
constexpr int kMaxSteppedOver = 100;

// An unknown trail gives an absent mode rather than an error. An absent mode compares unequal to
// "continuous", so callers treat such a trail as an ordinary one.
Result<std::optional<std::string>> lineage_mode(const db::Connection& conn, std::string_view lineage_id) {
  return absent_if_no_rows(conn.query_row("SELECT mode FROM lineages WHERE id = ?", {lineage_id},
                                          [](const db::Row& r) { return r.text(0); }));
}

}  // namespace

Result<std::vector<models::Page>> focus_ancestors(const db::Connection& conn, std::string_view page_id) {
  std::vector<models::Page> out;
  // Seeded with the starting page, so a loop that leads back to it ends the walk: a -> b -> c -> a
  // answers b, c.
  std::unordered_set<std::string> taken{std::string(page_id)};
  auto start = absent_if_no_rows(read_page(conn, page_id));
  if (!start) return fail(start.error());
  if (!*start) return out;
  std::optional<std::string> next = (*start)->parent_id;
  // The insert both marks the id and tests it: it reports false for an id already taken, which
  // ends the walk before that page is read again.
  while (next && taken.insert(*next).second) {
    auto page = absent_if_no_rows(read_page(conn, *next));
    if (!page) return fail(page.error());
    // A parent id without a row ends the chain quietly, and the ancestors found so far are still
    // answered.
    if (!*page) break;
    // The link has to be read before the page is moved into the result on the next line.
    next = (*page)->parent_id;
    out.push_back(std::move(**page));
  }
  return out;
}

Result<std::optional<models::PageWithLines>> get_adjacent_page(db::DbHandle& db, std::string_view page_id,
                                                               std::string_view direction) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // Not wrapped in absent_if_no_rows, so an unknown starting page is an error here, while running
  // out of pages is an empty answer.
  auto current = read_page(conn, page_id);
  if (!current) return fail(db_error_to_string(current.error()));
  const bool forward = direction == "next";
  std::string date = current->date;
  std::int64_t number = current->page_number;
  for (int step = 0; step < kMaxSteppedOver; ++step) {
    // Looks for the directly neighbouring number on the same date first. A gap in the numbers ends
    // the date: from number 1 with 2 absent, the walk goes on to another date even if a number 3
    // exists.
    auto candidate = absent_if_no_rows(conn.query_row("SELECT * FROM pages WHERE date = ? AND page_number = ?",
                                                      {date, forward ? number + 1 : number - 1}, models::Page::from_row));
    if (!candidate) return fail(db_error_to_string(candidate.error()));
    if (!*candidate) {
      // Forward lands on the lowest number of the nearest later date, back on the highest number
      // of the nearest earlier one, so the walk enters a date from the side it comes from.
      candidate = absent_if_no_rows(conn.query_row(
          forward ? "SELECT * FROM pages WHERE date > ? ORDER BY date ASC, page_number ASC LIMIT 1"
                  : "SELECT * FROM pages WHERE date < ? ORDER BY date DESC, page_number DESC LIMIT 1",
          {date}, models::Page::from_row));
      if (!candidate) return fail(db_error_to_string(candidate.error()));
      if (!*candidate) return std::optional<models::PageWithLines>{};
    }
    auto& page = **candidate;
    auto lines = conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ?", {page.id},
                                [](const db::Row& r) { return r.integer(0); });
    if (!lines) return fail(db_error_to_string(lines.error()));
    // A page is stepped over only if all four hold: no trail, no lines, a focus line that is
    // absent or just white space, and an empty document. Other fields, such as what_shifted, do
    // not keep a page from being blank.
    const bool blank = !page.lineage_id && *lines < 1 &&
                       (!page.what_matters_now || text::is_blank(*page.what_matters_now)) &&
                       content_is_empty(page.content_json);
    if (!blank) {
      auto loaded = load_lines(conn, std::move(page));
      if (!loaded) return fail(db_error_to_string(loaded.error()));
      return std::optional<models::PageWithLines>(std::move(*loaded));
    }
    // The blank page becomes the new starting point, so the next step asks for its neighbour and
    // not for that of the original page.
    date = page.date;
    number = page.page_number;
  }
  // Reached when every step met a blank page. The answer is the same as at the end of the pages,
  // so a caller cannot tell the two apart.
  return std::optional<models::PageWithLines>{};
}

Result<std::vector<models::PageSummary>> get_focus_lineage(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  std::vector<models::PageSummary> out;
  // The page is read here because focus_ancestors leaves it out of its answer. An unknown page
  // gives an empty list, not an error.
  auto start = absent_if_no_rows(read_page(conn, page_id));
  if (!start) return fail(db_error_to_string(start.error()));
  if (!*start) return out;
  auto ancestors = focus_ancestors(conn, page_id);
  if (!ancestors) return fail(db_error_to_string(ancestors.error()));
  std::vector<models::Page> pages{std::move(**start)};
  for (auto& p : *ancestors) pages.push_back(std::move(p));
  // Replaces chain order with date order. Pages with equal date and number keep their chain order,
  // the starting page first, because the sort is stable.
  std::stable_sort(pages.begin(), pages.end(), [](const models::Page& a, const models::Page& b) {
    return a.date != b.date ? a.date < b.date : a.page_number < b.page_number;
  });
  for (const auto& p : pages) out.push_back(page_summary(p, {}, 0, 0, 0));
  return out;
}

Result<void> set_focus_parent(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                              std::string_view page_id, std::string_view parent_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  if (auto u = conn.execute("UPDATE pages SET parent_id = ?, updated_at = ? WHERE id = ?", {parent_id, now, page_id}); !u)
    return fail(db_error_to_string(u.error()));
  op_log::emit_page_blob(engine, conn, page_id, "set_focus_parent", {{"parent_id", std::string(parent_id)}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

Result<void> check_continuous_trail_target(const db::Connection& conn, std::string_view page_id,
                                           std::string_view lineage_id) {
  auto mode = lineage_mode(conn, lineage_id);
  if (!mode) return fail(db_error_to_string(mode.error()));
  if (*mode != "continuous") return ok();
  // The page itself is left out of the search, so putting it again into the continuous trail it
  // already holds passes.
  auto other = absent_if_no_rows(conn.query_row("SELECT id FROM pages WHERE lineage_id = ? AND id != ? LIMIT 1",
                                                {lineage_id, page_id}, [](const db::Row& r) { return r.text(0); }));
  if (!other) return fail(db_error_to_string(other.error()));
  if (*other) return fail("continuous_trail_has_canonical_page");
  return ok();
}

Result<void> apply_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view page_id,
                                 const std::optional<std::string>& lineage_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  auto current = absent_if_no_rows(conn.query_row("SELECT lineage_id FROM pages WHERE id = ?", {page_id},
                                                  [](const db::Row& r) { return r.opt_text(0); }));
  if (!current) return fail(db_error_to_string(current.error()));
  // Folds two cases into one: an unknown page and a page without a trail both count as having no
  // trail to leave.
  const std::optional<std::string> from = *current ? **current : std::nullopt;
  // Only a real change is checked. A page in continuous trail X may be set to X again, but not to
  // Y and not to none.
  if (from && (!lineage_id || *lineage_id != *from)) {
    auto mode = lineage_mode(conn, *from);
    if (!mode) return fail(db_error_to_string(mode.error()));
    if (*mode == "continuous") return fail("cannot_repoint_continuous_canonical");
  }
  if (lineage_id) {
    if (auto c = check_continuous_trail_target(conn, page_id, *lineage_id); !c) return c;
  }
  // The page and its pins move together or not at all.
  std::optional<Error> inner;
  auto sp = db::with_savepoint(conn, "apply_focus_lineage", [&]() -> Result<void> {
    // Both statements take the same three values in the same order, which lets one loop run them.
    // An absent lineage_id is bound as NULL and clears the column.
    for (std::string_view sql : {"UPDATE pages SET lineage_id = ?, updated_at = ? WHERE id = ?",
                                 "UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE source_page_id = ?"}) {
      if (auto r = conn.execute(sql, {lineage_id, now, page_id}); !r) {
        inner = r.error();
        return fail(r.error());
      }
    }
    // Recorded only after both updates succeeded. Leaving a trail is written as an explicit JSON
    // null, so the operation still carries the key.
    op_log::emit_page_blob(engine, conn, page_id, "set_focus_lineage",
                           {{"lineage_id", lineage_id ? nlohmann::json(*lineage_id) : nlohmann::json(nullptr)}});
    return ok();
  });
  // Prefers the error of the statement that failed over the one the savepoint reports.
  if (!sp) return fail(db_error_to_string(inner ? *inner : sp.error()));
  return ok();
}

Result<void> write_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view page_id,
                                 const std::optional<std::string>& lineage_id) {
  return apply_focus_lineage(db, engine, page_id, lineage_id);
}

Result<std::vector<models::PageSummary>> get_focus_picker_list(db::DbHandle& db) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  // Only NULL and the empty text are filtered out. A focus line of white space is still listed,
  // though get_adjacent_page counts it as blank.
  auto pages = guard->conn().query_map(
      "SELECT * FROM pages WHERE what_matters_now IS NOT NULL AND what_matters_now != '' ORDER BY updated_at DESC "
      "LIMIT 100",
      {}, models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageSummary> out;
  for (const auto& p : *pages) out.push_back(page_summary(p, {}, 0, 0, 0));
  return out;
}

Result<void> write_what_matters_now(db::DbHandle& db, op_log::OpLogEngine& engine, std::string_view page_id,
                                    std::string_view text) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  if (auto u = conn.execute("UPDATE pages SET what_matters_now = ?, updated_at = ? WHERE id = ?", {text, now, page_id}); !u)
    return fail(db_error_to_string(u.error()));
  // Is given the page id and not the text, so it has to run after the update has stored the new
  // focus line.
  search::reindex_page(conn, page_id);
  op_log::emit_page_blob(engine, conn, page_id, "update_what_matters_now", {{"text", std::string(text)}});
  return ok();
}

Result<void> update_what_matters_now(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                     std::string_view page_id, std::string_view text) {
  if (auto r = write_what_matters_now(db, engine, page_id, text); !r) return r;
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  sync::config::nudge_sync_worker(slot, guard->conn());
  return ok();
}

Result<void> set_focus_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                               std::string_view page_id, const std::optional<std::string>& lineage_id) {
  if (auto r = write_focus_lineage(db, engine, page_id, lineage_id); !r) return r;
  auto guard = db.lock();
  // The move is already stored at this point, so failing to get the lock again skips the nudge and
  // does not fail the command.
  if (guard) sync::config::nudge_sync_worker(slot, guard->conn());
  return ok();
}

Result<std::vector<models::PageSummary>> get_open_focuses(db::DbHandle& db) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto pages = conn.query_map("SELECT * FROM pages WHERE is_open = 1 ORDER BY updated_at DESC", {}, models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageSummary> out;
  for (const auto& p : *pages) {
    // One failing summary fails the whole list, so a caller never gets a shortened one.
    auto s = focus_list_summary(conn, p);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace velbrin::commands
