/*
 * Removes pages along two paths. delete_focus sends one named page, whatever it holds, through
 * delete_page_cascade; sweep_orphan_pages looks for pages with nothing on them, tests each with
 * page_is_blank and by what another device last did to it, and removes those that pass. Both hold
 * the database lock for the whole run, remove a page inside a savepoint and write its tombstone
 * only after a page row went, so a failed or empty removal records none. While sync is on, the
 * sweep also waits for a process-wide flag.
 */
#include "commands/page_delete.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "logging/log.h"
#include "op_log/op_kind.h"
#include "op_log/record.h"
#include "search/index.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

std::atomic<bool> g_first_pull_sweep_started{false};

Result<bool> exists(const db::Connection& conn, std::string_view sql, std::string_view id) {
  return conn.query_row(sql, {id}, [](const db::Row& r) { return r.boolean(0); });
}

// Detaches the page's pins: non-closed ones become 'orphaned', closed ones only lose the source.
Result<void> detach_pins(const db::Connection& conn, std::string_view page_id) {
  // One timestamp serves both updates. Their status filters do not overlap; a pin that is already
  // orphaned matches the first and is stamped again.
  const std::string now = time::now_rfc3339();
  if (auto r = conn.execute("UPDATE shared_objects SET status = 'orphaned', source_page_id = NULL, updated_at = ? WHERE "
                            "source_page_id = ? AND status != 'closed'",
                            {now, page_id});
      !r)
    return fail(r.error());
  if (auto r = conn.execute(
          "UPDATE shared_objects SET source_page_id = NULL, updated_at = ? WHERE source_page_id = ? AND status = 'closed'",
          {now, page_id});
      !r)
    return fail(r.error());
  return ok();
}

// Runs fn in a SAVEPOINT and answers fn's own error after the rollback.
template <typename T, typename F>
Result<T> in_savepoint(const db::Connection& conn, std::string_view name, F&& fn) {
  // with_savepoint's callback can only answer Result<void>, so the value and fn's error travel out
  // through these two captured variables.
  std::optional<T> value;
  std::optional<Error> inner;
  auto sp = db::with_savepoint(conn, name, [&]() -> Result<void> {
    auto r = fn();
    if (!r) {
      inner = r.error();
      return fail(r.error());
    }
    value = std::move(*r);
    return ok();
  });
  if (!sp) return fail(inner ? *inner : sp.error());
  return std::move(*value);
}

// The payload's op and page_id keys are the ones the sweep looks up in op_log by json_extract, so
// the two places must change together.
void record_tombstone(op_log::OpLogEngine& engine, const db::Connection& conn, std::string_view op,
                      std::string_view page_id) {
  op_log::apply_silently(engine, conn,
                         op_log::NewOp{std::string(op_log::kTombstone), std::string(page_id),
                                       {{"op", std::string(op)}, {"page_id", std::string(page_id)}}, 1});
}

}  // namespace

// exchange sets the flag and reads the old value in one step, so of several threads calling at
// once only one gets false.
bool mark_first_pull_sweep_started() { return g_first_pull_sweep_started.exchange(true); }
bool first_pull_sweep_started() { return g_first_pull_sweep_started.load(); }
void reset_first_pull_sweep_started() { g_first_pull_sweep_started.store(false); }

Result<std::int64_t> delete_page_cascade(const db::Connection& conn, std::string_view page_id) {
  return in_savepoint<std::int64_t>(conn, "delete_page_cascade", [&]() -> Result<std::int64_t> {
    // Block items go first: they are found through their block's page_id, and once the blocks are
    // gone the subquery matches nothing. A failing statement returns at once and the savepoint
    // undoes the earlier ones.
    for (std::string_view sql : {
             "DELETE FROM block_items WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?)",
             "DELETE FROM blocks WHERE page_id = ?",
             "DELETE FROM session_markers WHERE page_id = ?",
             "DELETE FROM quellane_sessions WHERE page_id = ?",
             "DELETE FROM lines WHERE page_id = ?",
         }) {
      if (auto r = conn.execute(sql, {page_id}); !r) return fail(r.error());
    }
    if (auto r = detach_pins(conn, page_id); !r) return fail(r.error());
    (void)search::delete_page_row(conn, page_id);
    // Pages continuing this one keep their own content; only the link to the page goes.
    if (auto r = conn.execute("UPDATE pages SET parent_id = NULL WHERE parent_id = ?", {page_id}); !r)
      return fail(r.error());
    // An unknown id is no error: the delete matches nothing and the count is 0, which delete_focus
    // takes as nothing to record.
    return conn.execute("DELETE FROM pages WHERE id = ?", {page_id});
  });
}

Result<bool> page_is_blank(const db::Connection& conn, std::string_view page_id) {
  struct Cols {
    std::optional<std::string> wmn, ws, lineage, content;
  };
  auto row = absent_if_no_rows(conn.query_row(
      "SELECT what_matters_now, what_shifted, lineage_id, content_json FROM pages WHERE id = ?", {page_id},
      [](const db::Row& r) -> Result<Cols> {
        Cols c;
        auto a = r.opt_text(0);
        if (!a) return fail(a.error());
        auto b = r.opt_text(1);
        if (!b) return fail(b.error());
        auto l = r.opt_text(2);
        if (!l) return fail(l.error());
        auto d = r.opt_text(3);
        if (!d) return fail(d.error());
        return Cols{*a, *b, *l, *d};
      }));
  if (!row) return fail(row.error());
  if (!*row) return false;
  const auto& c = **row;
  if (c.wmn && !text::is_blank(*c.wmn)) return false;
  if (c.ws && !text::is_blank(*c.ws)) return false;
  if (c.lineage) return false;
  if (!content_is_empty(c.content)) return false;
  // The last statement uses ?1 twice to leave out the page itself: a page that names itself as
  // parent is not held by its own link.
  for (std::string_view sql : {"SELECT EXISTS(SELECT 1 FROM blocks WHERE page_id = ?)",
                               "SELECT EXISTS(SELECT 1 FROM quellane_sessions WHERE page_id = ?)",
                               "SELECT EXISTS(SELECT 1 FROM pages WHERE parent_id = ?1 AND id != ?1)"}) {
    auto has = exists(conn, sql, page_id);
    if (!has) return fail(has.error());
    if (*has) return false;
  }
  auto lines = page_has_lines(conn, page_id);
  if (!lines) return fail(lines.error());
  return !*lines;
}

Result<void> delete_focus(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                          std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto n = delete_page_cascade(conn, page_id);
  if (!n) return fail(db_error_to_string(n.error()));
  if (*n > 0) {
    record_tombstone(engine, conn, "delete_page", page_id);
    sync::config::nudge_sync_worker(slot, conn);
  }
  return ok();
}

Result<std::int64_t> sweep_orphan_pages(db::DbHandle& db, op_log::OpLogEngine& engine) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // If the row with id 1 cannot be read, the sweep goes on as with sync off; only a value other
  // than 0 makes it wait for the flag.
  auto enabled = conn.query_row("SELECT enabled FROM sync_state WHERE id = 1", {},
                                [](const db::Row& r) { return r.integer(0); });
  if (enabled && *enabled != 0 && !first_pull_sweep_started()) return std::int64_t{0};
  // A first filter, stricter on notes than page_is_blank: a note of two spaces is not '' and keeps
  // its page off the list, though page_is_blank would call it blank. The ids are collected before
  // the first delete.
  auto candidates = conn.query_map(
      "SELECT id FROM pages WHERE (what_matters_now IS NULL OR what_matters_now = '') AND (what_shifted IS NULL OR "
      "what_shifted = '') AND lineage_id IS NULL AND id NOT IN (SELECT page_id FROM lines) AND date != ?1",
      {time::today_local()}, [](const db::Row& r) { return r.text(0); });
  if (!candidates) return fail(db_error_to_string(candidates.error()));
  auto log = logging::logger("velbrin_lib::commands");
  std::int64_t removed = 0;
  for (const auto& id : *candidates) {
    // Tested as things stand now: a page held only by a blank one that continues it passes if that
    // one was removed earlier in this loop. A failed check keeps the page.
    auto blank = page_is_blank(conn, id);
    if (!blank || !*blank) continue;
    struct Touch {
      std::string kind;
      std::optional<std::string> op;
    };
    // A received payload that is not JSON names no page (the pull keeps such a row and gives it
    // up); json_extract would fail on it and keep every blank page on every launch, so it is read
    // only where json_valid holds, as the log's page lookups read it.
    auto touch = absent_if_no_rows(conn.query_row(
        "SELECT op_kind, json_extract(CAST(payload_blob AS TEXT), '$.op') FROM op_log WHERE device_id IS NOT NULL AND "
        "device_id != '' AND CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN json_extract(CAST(payload_blob AS "
        "TEXT), '$.page_id') END = ?1 ORDER BY hlc_ts DESC LIMIT 1",
        {id}, [](const db::Row& r) -> Result<Touch> {
          auto k = r.text(0);
          if (!k) return fail(k.error());
          // A non-text "op" (a number, an object) is no cleanup sub-operation.
          std::optional<std::string> op;
          if (r.storage_class(1) == db::StorageClass::Text) op = *r.text(1);
          return Touch{std::move(*k), std::move(op)};
        }));
    if (!touch) {
      log->warn("cleanup: foreign-touch query failed for {}: {} \u2014 treating as touched", id, touch.error().message);
      continue;
    }
    // With no operation from another device the page may go. Otherwise the newest by hlc_ts
    // decides: a save at 1 and a cleanup tombstone at 2 let it go, the reverse order keeps it, and
    // so does a delete_page tombstone.
    if (*touch && !((*touch)->kind == op_log::kTombstone && (*touch)->op == "cleanup_orphan_page")) continue;
    // Fewer deletes than in the cascade: page_is_blank has just ruled out lines, blocks, sessions
    // and other pages continuing this one, under the same lock.
    auto n = in_savepoint<std::int64_t>(conn, "sweep_orphan_page", [&]() -> Result<std::int64_t> {
      (void)conn.execute("DELETE FROM session_markers WHERE page_id = ?", {id});
      (void)detach_pins(conn, id);
      (void)search::delete_page_row(conn, id);
      return conn.execute("DELETE FROM pages WHERE id = ?", {id});
    });
    if (!n) return fail(db_error_to_string(n.error()));
    if (*n > 0) {
      record_tombstone(engine, conn, "cleanup_orphan_page", id);
      removed += *n;
    }
  }
  return removed;
}

Result<std::int64_t> cleanup_orphan_pages(db::DbHandle& db, op_log::OpLogEngine& engine,
                                          sync::config::WorkerSlot& slot) {
  // The sweep releases its lock on return, so the nudge takes it afresh. If that fails, the count
  // is still answered and only the nudge is left out.
  auto n = sweep_orphan_pages(db, engine);
  if (!n) return n;
  if (*n > 0) {
    auto guard = db.lock();
    if (guard) sync::config::nudge_sync_worker(slot, guard->conn());
  }
  return n;
}

}  // namespace velbrin::commands
