/*
 * Changes the lines of a page in the database and announces each change to the rest of the
 * program. A command takes the database lock, runs its SQL on the locked connection, emits one
 * operation naming itself, then nudges the sync worker; an error on the way returns before those
 * last two steps. Commands given just a line id look up its page for the operation, and an id
 * without a row ends in success with nothing emitted.
 */
#include "commands/lines.h"

#include <optional>

#include "commands/shared.h"
#include "ids/uuid.h"
#include "op_log/emit.h"
#include "search/index.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

// Two layers of answer: the Result carries a database error, while the optional inside is empty
// when no line has this id, so callers can treat an unknown line as nothing to do.
Result<std::optional<std::string>> page_of_line(const db::Connection& conn, std::string_view line_id) {
  return absent_if_no_rows(
      conn.query_row("SELECT page_id FROM lines WHERE id = ?", {line_id}, [](const db::Row& r) { return r.text(0); }));
}

}  // namespace

// Builds the new text in memory and only then replaces the row. Both reads stand before the
// delete, so a failed read leaves the old index row in place.
Result<void> reindex_page_from_lines(const db::Connection& conn, std::string_view page_id) {
  auto texts = line_texts(conn, page_id);
  if (!texts) return fail(texts.error());
  std::string joined;
  // The separator goes before each text but the first; a page without lines gives an empty string.
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i) joined.push_back('\n');
    joined += (*texts)[i];
  }
  auto page = read_page(conn, page_id);
  if (!page) return fail(page.error());
  // The old row must go first, or the page's former words would still match beside the new row.
  if (auto d = search::delete_page_row(conn, page_id); !d) return fail(d.error());
  (void)search::insert_page_row(conn, page_id, joined,
                                {page->what_matters_now, page->what_shifted, page->voice_memo_transcript});
  return ok();
}

Result<models::Line> save_line(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                               std::string_view page_id, const models::SaveLineInput& input) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  // COALESCE turns the NULL that MAX gives for a page without lines into 0, so the first line gets
  // position 1. Gaps are not filled: with lines at 1 and 5 the next one gets 6.
  auto max = absent_if_no_rows(conn.query_row("SELECT COALESCE(MAX(position), 0) FROM lines WHERE page_id = ?",
                                              {page_id}, [](const db::Row& r) { return r.integer(0); }));
  if (!max) return fail(db_error_to_string(max.error()));
  const std::int64_t position = max->value_or(0) + 1;
  auto ins = conn.execute(
      "INSERT INTO lines (id, page_id, position, text, state, pause_duration_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, page_id, position, input.text, input.state, input.pause_duration_ms, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  if (auto u = conn.execute("UPDATE pages SET updated_at = ? WHERE id = ?", {now, page_id}); !u)
    return fail(db_error_to_string(u.error()));
  if (auto r = reindex_page_from_lines(conn, page_id); !r) return fail(db_error_to_string(r.error()));
  auto line = read_line(conn, id);
  if (!line) return fail(db_error_to_string(line.error()));
  op_log::emit_page_blob(engine, conn, page_id, "save_line",
                         {{"line_id", line->id}, {"position", line->position}, {"text", line->text}, {"state", line->state}});
  sync::config::nudge_sync_worker(slot, conn);
  return line;
}

Result<models::Line> insert_line_at(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                    std::string_view page_id, std::int64_t position, std::string_view text) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  // Makes room before the insert: inserting at 2 into 1, 2, 3 leaves 1, 3, 4 and a free 2. The
  // position is not clamped, so 10 shifts nothing there and leaves a gap, and 0 moves all three
  // lines up.
  if (auto s = conn.execute("UPDATE lines SET position = position + 1 WHERE page_id = ? AND position >= ?",
                            {page_id, position});
      !s)
    return fail(db_error_to_string(s.error()));
  auto ins = conn.execute(
      "INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, 'settled', ?)",
      {id, page_id, position, text, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  auto line = read_line(conn, id);
  if (!line) return fail(db_error_to_string(line.error()));
  op_log::emit_page_blob(engine, conn, page_id, "insert_line_at",
                         {{"line_id", id}, {"position", position}, {"text", std::string(text)}});
  sync::config::nudge_sync_worker(slot, conn);
  return line;
}

Result<void> update_line_text(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                              std::string_view line_id, std::string_view text) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // An UPDATE that matches no row is not an error, so an unknown id passes here and is caught by
  // the page lookup below.
  if (auto u = conn.execute("UPDATE lines SET text = ? WHERE id = ?", {text, line_id}); !u)
    return fail(db_error_to_string(u.error()));
  auto page_id = page_of_line(conn, line_id);
  if (!page_id) return fail(db_error_to_string(page_id.error()));
  if (!*page_id) return ok();
  if (auto r = reindex_page_from_lines(conn, **page_id); !r) return fail(db_error_to_string(r.error()));
  op_log::emit_page_blob(engine, conn, **page_id, "update_line_text",
                         {{"line_id", std::string(line_id)}, {"text", std::string(text)}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

Result<void> strike_line(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                         std::string_view line_id, std::string_view state) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  if (auto u = conn.execute("UPDATE lines SET state = ? WHERE id = ?", {state, line_id}); !u)
    return fail(db_error_to_string(u.error()));
  auto page_id = page_of_line(conn, line_id);
  if (!page_id) return fail(db_error_to_string(page_id.error()));
  if (!*page_id) return ok();
  op_log::emit_page_blob(engine, conn, **page_id, "strike_line",
                         {{"line_id", std::string(line_id)}, {"state", std::string(state)}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

Result<void> delete_line(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                         std::string_view line_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  struct Where {
    std::string page_id;
    std::int64_t position;
  };
  // Page and position have to be read before the DELETE, as the row that holds them is gone
  // afterwards.
  auto where = absent_if_no_rows(conn.query_row("SELECT page_id, position FROM lines WHERE id = ?", {line_id},
                                                [](const db::Row& r) -> Result<Where> {
                                                  auto p = r.text(0);
                                                  if (!p) return fail(p.error());
                                                  auto n = r.integer(1);
                                                  if (!n) return fail(n.error());
                                                  return Where{std::move(*p), *n};
                                                }));
  if (!where) return fail(db_error_to_string(where.error()));
  if (auto d = conn.execute("DELETE FROM lines WHERE id = ?", {line_id}); !d) return fail(db_error_to_string(d.error()));
  if (!*where) return ok();
  const auto& w = **where;
  // Closes the gap: deleting position 2 of 1, 2, 3 moves the last line from 3 to 2. Lines sharing
  // the deleted position stay put.
  if (auto s = conn.execute("UPDATE lines SET position = position - 1 WHERE page_id = ? AND position > ?",
                            {w.page_id, w.position});
      !s)
    return fail(db_error_to_string(s.error()));
  op_log::emit_page_blob(engine, conn, w.page_id, "delete_line",
                         {{"line_id", std::string(line_id)}, {"position", w.position}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

Result<void> reorder_lines(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                           std::string_view page_id, const std::vector<std::string>& line_ids) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // All positions or none: a failure part-way rolls back the lines already renumbered.
  std::optional<Error> inner;
  auto sp = db::with_savepoint(conn, "reorder_lines", [&]() -> Result<void> {
    std::int64_t k = 1;
    // k counts list entries, not updated rows. An id listed twice ends with its last number, and
    // an id of another page matches nothing yet uses up a number. Unlisted lines keep their
    // position, which may then equal a new one.
    for (const auto& id : line_ids) {
      auto u = conn.execute("UPDATE lines SET position = ? WHERE id = ? AND page_id = ?", {k++, id, page_id});
      if (!u) {
        // Kept outside the savepoint so that the statement's own error is the one reported below,
        // ahead of what with_savepoint returns.
        inner = u.error();
        return fail(u.error());
      }
    }
    return ok();
  });
  if (!sp) return fail(db_error_to_string(inner ? *inner : sp.error()));
  // Reached only once the savepoint has succeeded. The list goes out as received, with its
  // duplicates and unmatched ids; an empty list is recorded too.
  op_log::emit_page_blob(engine, conn, page_id, "reorder_lines", {{"line_ids", line_ids}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

}  // namespace velbrin::commands
