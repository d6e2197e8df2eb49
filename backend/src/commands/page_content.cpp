#include "commands/page_content.h"

#include <set>

#include <sqlite3.h>

#include "commands/document_walk.h"
#include "commands/pin_refs.h"
#include "commands/shared.h"
#include "json/parse.h"
#include "op_log/emit.h"
#include "search/index.h"
#include "search/plain_text.h"
#include "db/statement_cache.h"
#include "sync/yjs/apply_update.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {

namespace {

// Writes the document into the page row and answers the page's notes, which its full-text row
// carries beside the text. One cached statement does both (RETURNING), and the document and the
// editor state are bound where they stand (SQLITE_STATIC: both outlive the step) rather than
// through Params, each of which would copy a document-sized value twice. No row (an unknown
// page) fails with kNoRows.
// A given stamp (?5) raises the row's stamps as the recording would have, in this one UPDATE.
Result<search::PageNotes> update_page_document(const db::Connection& conn, std::string_view page_id,
                                               std::string_view content_json, const YjsBytes& yjs_state,
                                               std::optional<std::int64_t> content_stamp) {
  auto st = db::cached_statement(conn,
                                 "UPDATE pages SET content_json = ?1, yjs_state = COALESCE(?2, yjs_state), updated_at = ?3, "
                                 "applied_hlc_ts = MAX(applied_hlc_ts, IFNULL(?5, applied_hlc_ts)), "
                                 "hlc_content = MAX(hlc_content, IFNULL(?5, hlc_content)) "
                                 "WHERE id = ?4 RETURNING what_matters_now, what_shifted, voice_memo_transcript",
                                 {db::Null{}, db::Null{}, time::now_rfc3339(), page_id,
                                  content_stamp ? db::Param(*content_stamp) : db::Param(nullptr)});
  if (!st) return fail(st.error());
  sqlite3_stmt* raw = (*st)->raw();
  // An empty view may have no data pointer, which would bind NULL instead of the empty text.
  const char* text = content_json.data() ? content_json.data() : "";
  int rc = sqlite3_bind_text64(raw, 1, text, content_json.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc == SQLITE_OK && yjs_state)
    rc = sqlite3_bind_blob64(raw, 2, yjs_state->data(), yjs_state->size(), SQLITE_STATIC);
  // The borrowed bytes are unbound again once the statement is done with them.
  struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() {
      (void)sqlite3_reset(st);
      (void)sqlite3_bind_null(st, 1);
      (void)sqlite3_bind_null(st, 2);
    }
  } unbind{raw};
  db::StatementLease lease(*st);
  if (rc != SQLITE_OK) return fail(conn.last_error());
  auto has = (*st)->step();
  if (!has) return fail(has.error());
  if (!*has) return fail(std::string(db::kNoRows));
  const db::Row row = (*st)->row();
  auto w = row.opt_text(0);
  auto s = row.opt_text(1);
  auto v = row.opt_text(2);
  if (!w) return fail(w.error());
  if (!s) return fail(s.error());
  if (!v) return fail(v.error());
  return search::PageNotes{std::move(*w), std::move(*s), std::move(*v)};
}

}  // namespace

Result<std::vector<PinCacheChange>> write_page_content_locked(const db::Connection& conn, std::string_view page_id,
                                                              std::string_view content_json, const YjsBytes& yjs_state,
                                                              std::optional<std::int64_t> content_stamp) {
  // Refused before anything is written: no copy or dump of such a document is safe.
  if (document_too_deep(content_json)) return fail(std::string(kDocumentTooDeep));
  auto notes = update_page_document(conn, page_id, content_json, yjs_state, content_stamp);
  if (!notes) return fail(db_error_to_string(notes.error()));
  // Its depth was checked above: the one parse of the save, shared by the text and the derived rows.
  ParsedDocument doc;
  if (auto parsed = json::parse_strict(content_json)) doc = std::move(*parsed);
  const std::string text = saved_document_text(doc);
  // The full-text row may lag until the next save or rebuild; its errors are logged and never fail
  // a save. A row that already holds this text and these notes is left as it is.
  search::rewrite_page_row(conn, page_id, text, *notes);
  auto changes = refresh_derived_rows(conn, page_id, doc);
  if (!changes) return fail(db_error_to_string(changes.error()));
  return changes;
}

ParsedDocument parse_saved_document(std::string_view content_json) {
  auto doc = parse_document(content_json);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string saved_document_text(const ParsedDocument& doc) {
  return doc ? search::extract_plain_text(*doc).value_or(std::string()) : std::string();
}

Result<std::vector<PinCacheChange>> refresh_derived_rows(const db::Connection& conn, std::string_view page_id,
                                                         const ParsedDocument& doc) {
  if (!doc) return std::vector<PinCacheChange>{};
  auto changes = refresh_pin_caches_of(conn, page_id, *doc);
  if (!changes) return fail(changes.error());
  if (auto r = refresh_page_refs_of(conn, page_id, *doc); !r) return fail(r.error());
  if (auto r = refresh_pin_refs_of(conn, page_id, *doc); !r) return fail(r.error());
  return changes;
}

namespace {

// The page's Yjs state as it stands before a save. Everything in it is in the log already: each
// earlier save recorded what it added, and each update merged here came in as an operation.
YjsBytes stored_yjs_state(const db::Connection& conn, std::string_view page_id) {
  auto state = db::cached_query_opt(conn, "SELECT yjs_state FROM pages WHERE id = ?1", {page_id},
                                    [](const db::Row& r) { return r.opt_blob(0); });
  if (!state || !*state || !**state) return std::nullopt;
  return std::move(***state);
}

// The Yjs update a save records: what the editor's state holds beyond the state the page held
// before, so a save costs the log about its edit rather than the whole document. State bytes
// that cannot be read that way are recorded as they came, as is a first state.
YjsBytes update_to_record(const YjsBytes& state, const YjsBytes& before) {
  if (!state || state->empty() || !before || before->empty()) return state;
  auto since = sync::yjs::update_since(*state, *before);
  if (!since) return state;
  return std::move(*since);
}

// Runs the write (and, when given, the recording) in one SAVEPOINT; the write's own error text
// is answered after the rollback.
Result<std::vector<PinCacheChange>> write_atomically(const db::Connection& conn, std::string_view page_id,
                                                     std::string_view content_json, const YjsBytes& yjs_state,
                                                     op_log::OpLogEngine* engine) {
  std::vector<PinCacheChange> changes;
  std::optional<Error> inner;
  auto sp = db::with_savepoint(conn, "save_page_content", [&]() -> Result<void> {
    const YjsBytes before = engine && yjs_state && !yjs_state->empty() ? stored_yjs_state(conn, page_id) : std::nullopt;
    auto w = write_page_content_locked(conn, page_id, content_json, yjs_state);
    if (!w) {
      inner = w.error();
      return fail(w.error());
    }
    changes = std::move(*w);
    if (engine) {
      emit_content_op(*engine, conn, page_id, content_json, update_to_record(yjs_state, before));
      emit_pin_cache_updates(*engine, conn, changes);
    }
    return ok();
  });
  if (!sp) return fail(inner ? *inner : sp.error());
  return changes;
}

}  // namespace

Result<std::vector<PinCacheChange>> write_page_content(db::DbHandle& db, std::string_view page_id,
                                                       std::string_view content_json, const YjsBytes& yjs_state) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return write_atomically(guard->conn(), page_id, content_json, yjs_state, nullptr);
}

Result<void> refresh_page_refs(const db::Connection& conn, std::string_view page_id, std::string_view content_json) {
  auto doc = parse_document(content_json);
  if (!doc) return ok();
  return refresh_page_refs_of(conn, page_id, *doc);
}

Result<void> refresh_page_refs_of(const db::Connection& conn, std::string_view page_id, const nlohmann::json& doc) {
  std::set<std::string> targets;
  collect_page_ref_targets(doc, targets);
  targets.erase(std::string(page_id));
  const std::string now = time::now_rfc3339();
  if (auto d = db::cached_run(conn, "DELETE FROM page_refs WHERE source_page_id = ?", {page_id}); !d) {
    return fail(d.error());
  }
  for (const auto& t : targets) {
    auto i = db::cached_run(
        conn, "INSERT OR IGNORE INTO page_refs (source_page_id, target_page_id, created_at) VALUES (?, ?, ?)",
        {page_id, t, now});
    if (!i) return fail(i.error());
  }
  return ok();
}

void emit_content_op(op_log::OpLogEngine& engine, const db::Connection& conn, std::string_view page_id,
                     std::string_view content_json, const YjsBytes& yjs_state) {
  if (yjs_state) {
    op_log::emit_page_yjs(engine, conn, page_id, *yjs_state, content_json);
  } else {
    op_log::emit_page_blob(engine, conn, page_id, "save_page_content", {{"content_json", std::string(content_json)}});
  }
}

void emit_pin_cache_updates(op_log::OpLogEngine& engine, const db::Connection& conn,
                            const std::vector<PinCacheChange>& changes) {
  for (const auto& c : changes) {
    nlohmann::json title = c.title.value ? nlohmann::json(*c.title.value) : nlohmann::json(nullptr);
    op_log::emit_pin_op(engine, conn, c.pin_id, "update_pin_content", {{"content", c.content}, {"title", title}});
  }
}

Result<void> save_page_content(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                               std::string_view page_id, std::string_view content_json, const YjsBytes& yjs_state) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto w = write_atomically(guard->conn(), page_id, content_json, yjs_state, &engine);
  if (!w) return fail(w.error());
  sync::config::nudge_sync_worker(slot, guard->conn());
  return ok();
}

Result<void> save_page_content_with_pin_refresh(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                std::string_view page_id, std::string_view content_json,
                                                const YjsBytes& yjs_state) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto w = write_atomically(guard->conn(), page_id, content_json, yjs_state, &engine);
  if (!w) return fail(w.error());
  return ok();
}

Result<void> update_what_shifted(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                 std::string_view page_id, const std::optional<std::string>& text) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  std::optional<std::string> trimmed;
  if (text && !text::is_blank(*text)) trimmed = std::string(text::trim(*text));
  if (trimmed) {
    auto u = conn.execute("UPDATE pages SET what_shifted = ?, what_shifted_complete = 1, updated_at = ? WHERE id = ?",
                          {*trimmed, now, page_id});
    if (!u) return fail(db_error_to_string(u.error()));
    (void)conn.execute("UPDATE pages_fts SET what_shifted = ? WHERE " + std::string(search::kRowsOfPage), {*trimmed, page_id});
  } else {
    auto u = conn.execute("UPDATE pages SET what_shifted = NULL, what_shifted_complete = 0, updated_at = ? WHERE id = ?",
                          {now, page_id});
    if (!u) return fail(db_error_to_string(u.error()));
    (void)conn.execute("UPDATE pages_fts SET what_shifted = '' WHERE " + std::string(search::kRowsOfPage), {page_id});
  }
  op_log::emit_page_blob(engine, conn, page_id, "update_what_shifted",
                         {{"text", trimmed ? nlohmann::json(*trimmed) : nlohmann::json(nullptr)}});
  sync::config::nudge_sync_worker(slot, conn);
  return ok();
}

}  // namespace velbrin::commands
