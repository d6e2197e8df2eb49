/*
 * Finds, saves and extends the one page that holds a continuous trail's document. The public calls
 * that take a DbHandle lock it first and keep the lock until they return; the helpers that take a
 * Connection run on the caller's. A save records its operation, writes the page and records the
 * pin changes in one savepoint, then nudges the sync worker. An append checks the trail and both
 * pages, builds the merged JSON in memory, and only then opens a transaction that moves the pins,
 * deletes the source page and rewrites the canonical one.
 */
#include "trails/continuous_trail.h"

#include <nlohmann/json.hpp>

#include "commands/page_content.h"
#include "commands/pin_refs.h"
#include "commands/shared.h"
#include "commands/document_walk.h"
#include "json/write.h"
#include "op_log/emit.h"
#include "search/index.h"
#include "search/plain_text.h"
#include "time/time.h"

namespace velbrin::trails {

using commands::kDocumentTooDeep;


using commands::ParsedDocument;
using commands::PinCacheChange;
using commands::absent_if_no_rows;
using commands::content_has_day_marker;
using commands::content_is_empty;
using commands::db_error_to_string;
using commands::emit_pin_cache_updates;
using commands::empty_doc;
using commands::load_lines;
using commands::json_nesting_exceeds;
using commands::kMaxDocumentDepth;
using commands::parse_json_text;
using commands::parse_saved_document;
using commands::poison_error_to_string;
using commands::read_page;
using commands::read_text_column0;
using commands::refresh_derived_rows;
using commands::saved_document_text;
using commands::set_empty_doc;

namespace {

using Conn = db::Connection;

// The page's full-text row written anew; both statements' errors are ignored (the index is
// derived and rebuilt at the next save).
void rewrite_fts(const Conn& c, std::string_view page_id, const std::string& text, const models::Page& page) {
  (void)search::delete_page_row(c, page_id);
  (void)c.execute(
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
      "VALUES (?, ?, ?, ?, ?)",
      {page_id, text, page.what_matters_now, page.what_shifted, page.voice_memo_transcript});
}

// The canonical document as step one of the merge builds it: an object whose "content" is an array.
nlohmann::json base_document(const std::optional<std::string>& text) {
  // Starts from the empty document so that absent or unparsable text falls back to it: "not json"
  // gives the same base as no text at all, and the merge goes on instead of failing.
  nlohmann::json doc = empty_doc();
  if (text) {
    auto parsed = parse_json_text(*text);
    if (parsed) doc = std::move(*parsed);
  }
  if (!doc.is_object()) set_empty_doc(doc);
  auto it = doc.find("content");
  // An object keeps its other keys; only a content that is absent or not an array is replaced, so
  // the merge has an array to push to.
  if (it == doc.end() || !it->is_array()) doc["content"] = nlohmann::json::array();
  return doc;
}

// The top-level nodes of the source document; absent, unparsable or non-array content gives none.
nlohmann::json source_nodes(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::array();
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return nlohmann::json::array();
  auto it = parsed->find("content");
  if (it == parsed->end() || !it->is_array()) return nlohmann::json::array();
  return std::move(*it);
}

bool too_deep(const std::optional<std::string>& text) {
  return text && json_nesting_exceeds(*text, kMaxDocumentDepth);
}

}  // namespace

Result<std::string> read_lineage_mode(const Conn& conn, std::string_view lineage_id) {
  return conn.query_row("SELECT mode FROM lineages WHERE id = ?", {lineage_id}, read_text_column0);
}

Result<models::Page> read_first_page_of_lineage(const Conn& conn, std::string_view lineage_id) {
  return conn.query_row("SELECT * FROM pages WHERE lineage_id = ? ORDER BY created_at ASC LIMIT 1", {lineage_id},
                        models::Page::from_row);
}

// An unknown trail, a trail in another mode and a continuous trail without pages all answer an
// empty optional; an error is left for a lock or a read that failed.
Result<std::optional<models::PageWithLines>> get_canonical_trail_page(db::DbHandle& db, std::string_view lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto mode = absent_if_no_rows(read_lineage_mode(g->conn(), lineage_id));
  if (!mode) return fail(db_error_to_string(mode.error()));
  if (!*mode || **mode != "continuous") return std::optional<models::PageWithLines>{};
  auto page = absent_if_no_rows(read_first_page_of_lineage(g->conn(), lineage_id));
  if (!page) return fail(db_error_to_string(page.error()));
  if (!*page) return std::optional<models::PageWithLines>{};
  auto loaded = load_lines(g->conn(), std::move(**page));
  if (!loaded) return fail(loaded.error());
  return std::optional<models::PageWithLines>(std::move(*loaded));
}

// The pin changes go back to the caller and are not recorded here, and no stamp is passed to the
// write, unlike in save_trail_content.
Result<std::vector<PinCacheChange>> write_trail_content(db::DbHandle& db, std::string_view page_id,
                                                        std::string_view content_json) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  return commands::write_page_content_locked(g->conn(), page_id, content_json, std::nullopt);
}

void emit_trail_content_op(op_log::OpLogEngine& engine, const Conn& conn, std::string_view lineage_id,
                           std::string_view page_id, std::string_view content_json) {
  op_log::emit_page_blob(engine, conn, page_id, "save_trail_content",
                         {{"lineage_id", std::string(lineage_id)}, {"content_json", std::string(content_json)}});
}

// The lineage_id serves only as a field of the recorded operation: the page is written by page_id
// alone, and its own trail is not compared.
Result<void> save_trail_content(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                std::string_view lineage_id, std::string_view page_id, std::string_view content_json) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  const Conn& c = g->conn();
  // The write and its operations under one hold and one commit: the document's row, its derived
  // rows and the operations land together, and the save pays one commit instead of one per
  // statement. The content save is recorded first and the page write raises the row's stamps to
  // its stamp, so the page row (the whole document) is rewritten once, not twice; a failed write
  // takes the recording back with it. The write's own error text is answered after the rollback.
  std::optional<Error> inner;
  auto sp = db::with_savepoint(c, "save_trail_content", [&]() -> Result<void> {
    const auto stamp = op_log::emit_page_blob_before_write(
        engine, c, page_id, "save_trail_content",
        {{"lineage_id", std::string(lineage_id)}, {"content_json", std::string(content_json)}});
    auto changes = commands::write_page_content_locked(c, page_id, content_json, std::nullopt, stamp);
    if (!changes) {
      inner = changes.error();
      // The failure has to leave the lambda, not just be kept in inner: it is what makes the
      // savepoint roll back.
      return fail(changes.error());
    }
    emit_pin_cache_updates(engine, c, *changes);
    return ok();
  });
  if (!sp) return fail(inner ? *inner : sp.error());
  sync::config::nudge_sync_worker(slot, c);
  return ok();
}

Result<models::PageWithLines> append_page_to_canonical(db::DbHandle& db, std::string_view source_page_id,
                                                       std::string_view lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  const Conn& c = g->conn();
  const std::string now = time::now_rfc3339();
  const std::string today = time::today_local();

  auto mode = absent_if_no_rows(read_lineage_mode(c, lineage_id));
  if (!mode) return fail(db_error_to_string(mode.error()));
  if (!*mode || **mode != "continuous") return fail("lineage_not_continuous");

  // Three layers to unwrap: the query ran, the row exists, the column is not NULL. A source page
  // that does not exist passes through here and is refused by read_page further down.
  auto source_trail = absent_if_no_rows(
      c.query_row("SELECT lineage_id FROM pages WHERE id = ?", {source_page_id},
                  [](const db::Row& r) { return r.opt_text(0); }));
  if (!source_trail) return fail(db_error_to_string(source_trail.error()));
  if (*source_trail && **source_trail && ***source_trail != lineage_id) {
    auto other = absent_if_no_rows(read_lineage_mode(c, ***source_trail));
    if (!other) return fail(db_error_to_string(other.error()));
    // A page of the same trail may be merged, as may one without a trail or from a trail in
    // another mode. A page of another continuous trail is refused, whether or not it is that
    // trail's earliest.
    if (*other && **other == "continuous") return fail("source_is_continuous_canonical");
  }

  auto canonical = absent_if_no_rows(read_first_page_of_lineage(c, lineage_id));
  if (!canonical) return fail(db_error_to_string(canonical.error()));
  if (!*canonical) return fail("canonical_missing");
  models::Page canon = std::move(**canonical);
  // Appending the canonical page to itself has to stop here: further on the source row is deleted,
  // and that would be the document itself.
  if (canon.id == source_page_id) {
    auto loaded = load_lines(c, std::move(canon));
    if (!loaded) return fail(loaded.error());
    return *loaded;
  }

  auto source = read_page(c, source_page_id);
  if (!source) return fail(db_error_to_string(source.error()));
  if (too_deep(source->content_json) || too_deep(canon.content_json)) return fail(std::string(kDocumentTooDeep));

  // An empty source adds neither marker nor nodes, yet the rest still runs: its pins move, its row
  // is deleted and the canonical page is stored again with a new updated_at.
  const bool has_content = !content_is_empty(source->content_json);
  nlohmann::json doc = base_document(canon.content_json);
  if (has_content) {
    nlohmann::json nodes = source_nodes(source->content_json);
    auto& content = doc["content"];
    // One marker per day: on an empty document, a first source "one" gives marker, one; a second
    // source "two" on the same day gives marker, one, two. The later source's what_matters_now is
    // then not copied into the document.
    if (!content_has_day_marker(content, today)) {
      content.push_back({{"type", "dayMarker"},
                         {"attrs", {{"date", today}, {"whatMatters", source->what_matters_now.value_or("")}}}});
    }
    for (auto& n : nodes) content.push_back(std::move(n));
  }
  const std::string merged = json::dump_compact_sorted(doc);
  const std::string merged_text = search::page_text(std::string_view(merged));

  if (auto b = c.execute_batch("BEGIN"); !b) return fail(db_error_to_string(b.error()));
  auto run = [&]() -> Result<void> {
    const std::string src(source_page_id);
    if (auto r = c.execute("UPDATE shared_objects SET source_page_id = ?, lineage_id = ?, updated_at = ? "
                           "WHERE source_page_id = ?",
                           {canon.id, lineage_id, now, src});
        !r)
      return fail(r.error());
    // Pages threaded below the source would block its deletion (foreign keys are enforced):
    // they lose their parent with it.
    if (auto r = c.execute("UPDATE pages SET parent_id = NULL WHERE parent_id = ?", {src}); !r) return fail(r.error());
    // The order matters: block_items are found through their blocks, so they go first; with the
    // blocks already deleted, the subquery would match nothing.
    for (const char* sql : {"DELETE FROM block_items WHERE block_id IN (SELECT id FROM blocks WHERE page_id = ?)",
                            "DELETE FROM blocks WHERE page_id = ?", "DELETE FROM session_markers WHERE page_id = ?",
                            "DELETE FROM quellane_sessions WHERE page_id = ?", "DELETE FROM lines WHERE page_id = ?"}) {
      if (auto r = c.execute(sql, {src}); !r) return fail(r.error());
    }
    (void)search::delete_page_row(c, src);
    if (auto r = c.execute("DELETE FROM pages WHERE id = ?", {src}); !r) return fail(r.error());
    if (auto r = c.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", {merged, now, canon.id});
        !r)
      return fail(r.error());
    // canon was read before the merge, but its other fields still hold: the UPDATE changes only
    // content_json and updated_at, and the merged text is passed separately.
    rewrite_fts(c, canon.id, merged_text, canon);
    // COMMIT is inside the lambda so that a commit that fails is rolled back like the other steps.
    return c.execute_batch("COMMIT");
  };
  if (auto r = run(); !r) {
    (void)c.execute_batch("ROLLBACK");
    return fail(db_error_to_string(r.error()));
  }

  // canon still holds the old content_json and updated_at, so the page is read again for the
  // answer.
  auto reread = read_page(c, canon.id);
  if (!reread) return fail(db_error_to_string(reread.error()));
  auto loaded = load_lines(c, std::move(*reread));
  if (!loaded) return fail(loaded.error());
  return *loaded;
}

}  // namespace velbrin::trails
