/*
 * Runs the trail commands as SQL on `lineages`, `pages` and `shared_objects`. A changing command
 * works in a fixed order: refusals first, then the statements, then the recorded operation, then
 * the nudge to the sync worker, so a refused call leaves neither an operation nor a nudge.
 * Re-parenting and folding ask ancestor_walk whether the move would put a trail below itself.
 * Deleting and folding move pages, children and pins away while the trail row still exists,
 * because its parent_id decides where some of them go. Helpers in the unnamed namespace hand back
 * raw database errors, and the commands turn those into text.
 */
#include "trails/lineage_commands.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "commands/days.h"
#include "commands/shared.h"
#include "ids/uuid.h"
#include "models/page.h"
#include "op_log/emit.h"
#include "op_log/op_kind.h"
#include "op_log/record.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::trails {

using commands::absent_if_no_rows;
using commands::db_error_to_string;
using commands::load_lines;
using commands::poison_error_to_string;
using commands::read_text_column0;

namespace {

using Conn = db::Connection;

// A missing row stays an error here, so callers use it only after an insert or an existence check.
// Commands answer with this re-read row rather than with their arguments, so the caller sees what
// was stored.
Result<models::Lineage> read_lineage(const Conn& c, std::string_view id) {
  return c.query_row("SELECT * FROM lineages WHERE id = ?", {id}, models::Lineage::from_row);
}

// Whether a trail row with that id exists ("SELECT id FROM lineages WHERE id = ?").
Result<bool> lineage_exists(const Conn& c, std::string_view id) {
  // absent_if_no_rows splits "no such trail" (an empty optional, hence false) from a real database
  // failure, which stays an error for the caller to convert.
  auto r = absent_if_no_rows(c.query_row("SELECT id FROM lineages WHERE id = ?", {id}, read_text_column0));
  if (!r) return fail(r.error());
  return r->has_value();
}

// Doubles as an existence check for folding: an empty optional means that no trail has this id,
// while an error means that the query itself failed.
Result<std::optional<std::string>> lineage_mode(const Conn& c, std::string_view id) {
  return absent_if_no_rows(c.query_row("SELECT mode FROM lineages WHERE id = ?", {id}, read_text_column0));
}

// The statement must have one placeholder, filled with the id. COUNT(*) without GROUP BY yields a
// row even when nothing matches, so an unknown trail gives 0 and not a no-rows error.
Result<std::int64_t> count(const Conn& c, std::string_view sql, std::string_view id) {
  return c.query_row(sql, {id}, [](const db::Row& r) { return r.integer(0); });
}

// Keeps the key in the payload with an explicit null, so "no parent" or "no target" is recorded
// rather than left out.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Goes by the message text, such as "UNIQUE constraint failed: lineages.name", so it depends on
// the wording of the engine and on the message arriving unchanged.
bool is_unique_violation(std::string_view msg) {
  return msg.find("UNIQUE") != std::string_view::npos || msg.find("unique") != std::string_view::npos;
}

// A rename failure other than a unique violation: the extended code, its description and the
// engine's message, as "Error code <n>: <description>: <message>".
std::string coded_failure(const Conn& c, const Error& e) {
  // SQLite keeps this code per connection and later calls replace it, so it has to be read before
  // another statement runs on the same connection. Without a raw handle the generic SQLITE_ERROR
  // stands in.
  const int code = c.raw() ? sqlite3_extended_errcode(c.raw()) : SQLITE_ERROR;
  return fmt::format("Error code {}: {}: {}", code, sqlite3_errstr(code), e.message);
}

}  // namespace

// Climbs from `start` by parent_id, one query per level, until it meets the guard, a trail without
// a parent, or a limit. Its errors are already final text, so callers pass them on without
// db_error_to_string.
Result<bool> ancestor_walk(const Conn& conn, std::string_view start, std::string_view guard) {
  std::optional<std::string> current{std::string(start)};
  std::set<std::string> visited;
  int reads = 0;
  while (current) {
    // Tested before the visited set and before the read, so `start` equal to `guard` is true
    // without a query, and a guard that sits inside a cycle is still found.
    if (*current == guard) return true;
    // Coming back to a visited trail means a cycle that does not hold the guard: the bounded walk
    // would end in the same refusal at its 1001st read, so it ends here.
    if (!visited.insert(*current).second) return fail("ancestor_chain_too_deep");
    auto parent = absent_if_no_rows(conn.query_row(
        "SELECT parent_id FROM lineages WHERE id = ?", {*current},
        [](const db::Row& r) { return r.opt_text(0); }));
    if (!parent) return fail(db_error_to_string(parent.error()));
    ++reads;
    // The count includes the read that finds no parent. A trail with 999 ancestors takes 1000
    // reads and passes; one with 1000 ancestors needs a 1001st read and fails, even though that
    // read would have reached the top.
    if (reads > kMaxAncestorReads) return fail("ancestor_chain_too_deep");
    // Two layers of optional: the outer one is empty when the row is missing, the inner one when
    // parent_id is NULL. Both end the walk as if at the top, so a caller that must tell a missing
    // trail apart has to check for it beforehand.
    current = (parent->has_value()) ? **parent : std::nullopt;
  }
  return false;
}

Result<std::int64_t> count_pages_of_lineage(const Conn& conn, std::string_view lineage_id) {
  return count(conn, "SELECT COUNT(*) FROM pages WHERE lineage_id = ?", lineage_id);
}

Result<std::int64_t> count_pins_of_lineage(const Conn& conn, std::string_view lineage_id) {
  return count(conn, "SELECT COUNT(*) FROM shared_objects WHERE lineage_id = ?", lineage_id);
}

// An ordered two-element array, for example ["A",3], or [null,3] for pins that belong to no trail.
// Position carries the meaning, so the id must stay first.
nlohmann::ordered_json TrailCount::to_json() const {
  auto a = nlohmann::ordered_json::array();
  a.push_back(lineage_id ? nlohmann::ordered_json(*lineage_id) : nlohmann::ordered_json(nullptr));
  a.push_back(count);
  return a;
}

Result<std::vector<models::Lineage>> get_lineages(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // The LEFT JOIN keeps trails that have no pages. Their MAX(p.updated_at) is NULL, which SQLite
  // sorts last in descending order, so they follow every trail with dated pages however new they
  // are; created_at then orders them among themselves.
  auto rows = g->conn().query_map(
      "SELECT l.id, l.name, l.created_at, l.mode, l.parent_id FROM lineages l "
      "LEFT JOIN pages p ON p.lineage_id = l.id GROUP BY l.id "
      "ORDER BY MAX(p.updated_at) DESC, l.created_at DESC",
      {}, models::Lineage::from_row);
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

Result<std::vector<models::PageSummary>> get_lineage_path(db::DbHandle& db, std::string_view lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // Ordered by when the pages were created, unlike get_trail_pages, which goes by page date and
  // number. An unknown trail gives an empty list, not an error.
  auto pages = g->conn().query_map("SELECT * FROM pages WHERE lineage_id = ? ORDER BY created_at ASC", {lineage_id},
                                   models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageSummary> out;
  out.reserve(pages->size());
  for (const auto& p : *pages) out.push_back(commands::page_summary(p, {}, 0, 0, 0));  // no preview, no counts
  return out;
}

Result<models::Lineage> create_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                       std::string_view name, const std::optional<std::string>& mode,
                                       const std::optional<std::string>& parent_id) {
  // Declared outside the block so that the answer outlives the first hold of the lock, which ends
  // with the block before the second one is taken.
  models::Lineage made;
  {
    auto g = db.lock();
    if (!g) return fail(poison_error_to_string(g.error()));
    const std::string id = ids::new_uuid_v4();
    const std::string now = time::now_rfc3339();
    // Only a missing mode becomes "discrete"; a given string is stored as it is, without a check
    // against known modes.
    const std::string stored_mode = mode.value_or("discrete");
    // The name goes in untrimmed, and there is no lookup of the name or the parent beforehand: a
    // duplicate name or an unknown parent comes back as the constraint error of the database.
    auto ins = g->conn().execute("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)",
                                 {id, name, now, stored_mode, parent_id});
    if (!ins) return fail(db_error_to_string(ins.error()));
    auto row = read_lineage(g->conn(), id);
    if (!row) return fail(db_error_to_string(row.error()));
    made = std::move(*row);
    // Recorded only after the insert and the re-read have succeeded. The payload carries the
    // stored mode, so a defaulted "discrete" is spelled out.
    op_log::emit_lineage_op(engine, g->conn(), id, "create_lineage",
                            {{"name", std::string(name)}, {"mode", stored_mode}, {"parent_id", opt_json(parent_id)}});
  }
  // The nudge has a hold of its own; a lock poisoned in between only skips it.
  if (auto g = db.lock()) sync::config::nudge_sync_worker(slot, g->conn());
  return made;
}

Result<models::Lineage> rename_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                       std::string_view lineage_id, std::string_view new_name) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // The name is trimmed and tested before the trail is looked up, so a blank name is reported even
  // for an unknown id. The trimmed form is what gets stored and recorded.
  const std::string trimmed(text::trim(new_name));
  if (trimmed.empty()) return fail("lineage_name_empty");
  auto exists = lineage_exists(g->conn(), lineage_id);
  if (!exists) return fail(db_error_to_string(exists.error()));
  // An UPDATE that matches no row is not an error in SQL, so the missing trail has to be caught
  // here.
  if (!*exists) return fail("lineage_not_found");
  auto upd = g->conn().execute("UPDATE lineages SET name = ? WHERE id = ?", {trimmed, lineage_id});
  if (!upd) {
    // The one database failure with a name of its own, since a user can cause it by picking a used
    // name. Renaming a trail to the name it already has does not collide with its own row.
    if (is_unique_violation(upd.error().message)) return fail("lineage_name_taken");
    return fail(coded_failure(g->conn(), upd.error()));
  }
  auto row = read_lineage(g->conn(), lineage_id);
  if (!row) return fail(db_error_to_string(row.error()));
  op_log::emit_lineage_op(engine, g->conn(), lineage_id, "rename_lineage", {{"name", trimmed}});
  sync::config::nudge_sync_worker(slot, g->conn());
  return *row;
}

Result<void> delete_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                            std::string_view lineage_id, const std::optional<std::string>& target_lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  const Conn& c = g->conn();
  // One timestamp for the whole command, so moved pages and pins carry the same updated_at.
  const std::string now = time::now_rfc3339();
  // Pages go to the target, or leave every trail.
  if (auto r = c.execute("UPDATE pages SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?",
                         {target_lineage_id, now, lineage_id});
      !r)
    return fail(db_error_to_string(r.error()));
  // Children move up one level, never under the target.
  if (auto r = c.execute("UPDATE lineages SET parent_id = (SELECT parent_id FROM lineages WHERE id = ?1) "
                         "WHERE parent_id = ?1",
                         {lineage_id});
      !r)
    return fail(db_error_to_string(r.error()));
  // Pins go to the target, or to the deleted trail's parent (global for a top-level trail); the
  // trail row still exists here, so its parent_id can be read.
  auto pins = target_lineage_id
                  ? c.execute("UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?",
                              {target_lineage_id, now, lineage_id})
                  : c.execute("UPDATE shared_objects SET lineage_id = (SELECT parent_id FROM lineages WHERE id = ?1), "
                              "updated_at = ?2 WHERE lineage_id = ?1",
                              {lineage_id, now});
  if (!pins) return fail(db_error_to_string(pins.error()));
  // The row goes last, because the child update and the pin update without a target both read its
  // parent_id in a subquery.
  auto del = c.execute("DELETE FROM lineages WHERE id = ?", {lineage_id});
  if (!del) return fail(db_error_to_string(del.error()));
  // An unknown id is not an error: the updates match nothing, no row is deleted, and the command
  // succeeds without recording an operation or nudging the worker.
  if (*del > 0) {
    nlohmann::json payload{{"op", "delete_lineage"},
                           {"lineage_id", std::string(lineage_id)},
                           {"target_lineage_id", opt_json(target_lineage_id)}};
    // The tombstone is filed under the id of the deleted trail; the target appears only inside the
    // payload.
    op_log::apply_silently(engine, c,
                           op_log::NewOp{std::string(op_log::kTombstone), std::string(lineage_id), std::move(payload), 0});
    sync::config::nudge_sync_worker(slot, c);
  }
  return ok();
}

Result<models::Lineage> set_lineage_parent(db::DbHandle& db, op_log::OpLogEngine& engine,
                                           sync::config::WorkerSlot& slot, std::string_view lineage_id,
                                           const std::optional<std::string>& new_parent_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  const Conn& c = g->conn();
  auto exists = lineage_exists(c, lineage_id);
  if (!exists) return fail(db_error_to_string(exists.error()));
  if (!*exists) return fail("lineage_not_found");
  // An empty new parent makes the trail top-level. That cannot close a cycle, so the checks in
  // this block are skipped.
  if (new_parent_id) {
    // Has to come before the walk, which would also answer true for equal ids and so give the less
    // exact "cannot_move_under_descendant".
    if (*new_parent_id == lineage_id) return fail("cannot_self_parent");
    auto parent = lineage_exists(c, *new_parent_id);
    if (!parent) return fail(db_error_to_string(parent.error()));
    // Also has to come before the walk, which treats a missing row as the top of the chain and
    // would let an unknown parent through.
    if (!*parent) return fail("parent_not_found");
    // Climbs from the new parent looking for the trail being moved. With A > B > C, moving A under
    // C visits C, B and then A, so the move is refused; it would have closed a loop.
    auto below = ancestor_walk(c, *new_parent_id, lineage_id);
    if (!below) return fail(below.error());
    if (*below) return fail("cannot_move_under_descendant");
  }
  if (auto r = c.execute("UPDATE lineages SET parent_id = ? WHERE id = ?", {new_parent_id, lineage_id}); !r)
    return fail(db_error_to_string(r.error()));
  auto row = read_lineage(c, lineage_id);
  if (!row) return fail(db_error_to_string(row.error()));
  op_log::emit_lineage_op(engine, c, lineage_id, "set_lineage_parent", {{"parent_id", opt_json(new_parent_id)}});
  sync::config::nudge_sync_worker(slot, c);
  return *row;
}

Result<models::FoldResult> fold_lineage(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                        std::string_view source_id, std::string_view target_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // Compared before the lookups, so equal ids give this error even when no such trail exists.
  if (source_id == target_id) return fail("cannot_fold_into_self");
  const Conn& c = g->conn();
  auto source_mode = lineage_mode(c, source_id);
  if (!source_mode) return fail(db_error_to_string(source_mode.error()));
  if (!*source_mode) return fail("lineage_not_found");
  auto target_mode = lineage_mode(c, target_id);
  if (!target_mode) return fail(db_error_to_string(target_mode.error()));
  if (!*target_mode) return fail("target_not_found");
  // Climbs from the target looking for the source, so a trail cannot be folded into its own
  // descendant. The other direction is allowed: with P > C, folding C into P passes.
  auto below = ancestor_walk(c, target_id, source_id);
  if (!below) return fail(below.error());
  if (*below) return fail("cannot_fold_into_descendant");
  // Only a continuous target restricts the source, and only the two named modes are refused. A
  // source with another mode string passes, as does any source when the target is not continuous.
  if (**target_mode == "continuous") {
    if (**source_mode == "discrete") return fail("cannot_fold_discrete_into_continuous");
    if (**source_mode == "continuous") return fail("cannot_fold_continuous_into_continuous");
  }
  models::FoldResult result;
  // Counted before the updates: afterwards the source would have none left, and the target's
  // totals would include what it held already.
  auto pages = count_pages_of_lineage(c, source_id);
  if (!pages) return fail(db_error_to_string(pages.error()));
  auto pins = count_pins_of_lineage(c, source_id);
  if (!pins) return fail(db_error_to_string(pins.error()));
  result.pages_moved = *pages;
  result.pins_moved = *pins;
  const std::string now = time::now_rfc3339();
  if (auto r = c.execute("UPDATE pages SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?",
                         {target_id, now, source_id});
      !r)
    return fail(db_error_to_string(r.error()));
  if (auto r = c.execute("UPDATE shared_objects SET lineage_id = ?, updated_at = ? WHERE lineage_id = ?",
                         {target_id, now, source_id});
      !r)
    return fail(db_error_to_string(r.error()));
  // Children take the parent of the source, not the target. With P > S > K, folding S into T
  // leaves K under P. The subquery needs the source row, so this runs before the DELETE.
  if (auto r = c.execute("UPDATE lineages SET parent_id = (SELECT parent_id FROM lineages WHERE id = ?1) "
                         "WHERE parent_id = ?1",
                         {source_id});
      !r)
    return fail(db_error_to_string(r.error()));
  if (auto r = c.execute("DELETE FROM lineages WHERE id = ?", {source_id}); !r)
    return fail(db_error_to_string(r.error()));
  nlohmann::json payload{{"op", "fold_lineage"},
                         {"source_id", std::string(source_id)},
                         {"target_id", std::string(target_id)},
                         {"pages_moved", result.pages_moved},
                         {"pins_moved", result.pins_moved}};
  // Filed under the source id, since that is the trail that ceases to exist; the target and the
  // counts travel in the payload.
  op_log::apply_silently(engine, c,
                         op_log::NewOp{std::string(op_log::kTombstone), std::string(source_id), std::move(payload), 0});
  sync::config::nudge_sync_worker(slot, c);
  return result;
}

Result<std::vector<models::PageWithLines>> get_trail_pages(db::DbHandle& db, std::string_view lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto pages = g->conn().query_map("SELECT * FROM pages WHERE lineage_id = ? ORDER BY date ASC, page_number ASC",
                                   {lineage_id}, models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageWithLines> out;
  out.reserve(pages->size());
  for (auto& p : *pages) {
    // Each page is moved into load_lines, so `pages` must not be read again after the loop. One
    // page that fails to load fails the whole answer instead of leaving a gap.
    auto loaded = load_lines(g->conn(), std::move(p));
    if (!loaded) return fail(loaded.error());
    out.push_back(std::move(*loaded));
  }
  return out;
}

Result<std::vector<TrailCount>> get_trail_page_counts(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // Pages outside every trail are filtered out, so the id is never null here. Groups come from
  // `pages`, so a trail without pages has no entry rather than a zero, and the order of entries is
  // not fixed.
  auto rows = g->conn().query_map(
      "SELECT lineage_id, COUNT(*) FROM pages WHERE lineage_id IS NOT NULL GROUP BY lineage_id", {},
      [](const db::Row& r) -> Result<TrailCount> {
        auto id = r.text(0);
        if (!id) return fail(id.error());
        auto n = r.integer(1);
        if (!n) return fail(n.error());
        return TrailCount{*id, *n};
      });
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

Result<std::vector<TrailCount>> get_trail_pin_counts(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // Unlike the page counts, the NULL group is kept and becomes the entry for global pins, which is
  // why the id is read with opt_text. There is no filter on the state of a pin, so every row
  // counts.
  auto rows = g->conn().query_map("SELECT lineage_id, COUNT(*) FROM shared_objects GROUP BY lineage_id", {},
                                  [](const db::Row& r) -> Result<TrailCount> {
                                    auto id = r.opt_text(0);
                                    if (!id) return fail(id.error());
                                    auto n = r.integer(1);
                                    if (!n) return fail(n.error());
                                    return TrailCount{*id, *n};
                                  });
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

}  // namespace velbrin::trails
