/*
 * Edits page documents held as JSON text: it parses them, changes the tree in memory and stores it
 * again as compact JSON with sorted keys. The marker removal is a plain function on a parsed
 * document, and the cleanup command runs it over the pages of continuous trails, writing back just
 * those that changed. The clone command reads one page, inserts a stripped copy under a new id,
 * reads that row back and then emits the operation and nudges the sync worker. Each command holds
 * the database lock from start to finish.
 */
#include "commands/day_pages.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "ids/uuid.h"
#include "json/write.h"
#include "op_log/emit.h"
#include "time/time.h"

namespace velbrin::commands {

// Works in two passes: it first collects the indices of the markers to drop, then erases them, so
// the section bounds stay valid while they are being judged. With today 2026-12-15 and the nodes
// [marker 12-14, empty paragraph, marker 12-15, paragraph], the markers sit at 0 and 2, the first
// section is node 1 alone, and only node 0 goes. The paragraphs of a removed marker stay in the
// document.
std::int64_t remove_empty_day_markers(nlohmann::json& doc, std::string_view today) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("content");
  if (it == doc.end() || !it->is_array()) return 0;
  auto& nodes = *it;
  const auto markers = day_marker_indices(nodes);
  std::vector<std::size_t> doomed;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    const auto& marker = nodes[markers[m]];
    const auto attrs = marker.find("attrs");
    if (attrs != marker.end() && attrs->is_object()) {
      const auto date = attrs->find("date");
      // Today's marker stays even when its section is empty. A marker whose date is missing, null
      // or not a string never matches, so its text alone decides.
      if (date != attrs->end() && date->is_string() && date->get_ref<const std::string&>() == today) continue;
    }
    // The last marker has no successor, so its section runs to the end of the document.
    const std::size_t end = m + 1 < markers.size() ? markers[m + 1] : nodes.size();
    bool has_text = false;
    for (std::size_t i = markers[m] + 1; i < end && !has_text; ++i) has_text = node_has_text(nodes[i]);
    if (!has_text) doomed.push_back(markers[m]);
  }
  // Erasing from the back keeps the remaining indices correct, because an erase shifts just the
  // nodes behind it.
  for (auto r = doomed.rbegin(); r != doomed.rend(); ++r) nodes.erase(*r);
  return static_cast<std::int64_t>(doomed.size());
}

Result<std::int64_t> cleanup_empty_day_markers(db::DbHandle& db, const TodayFn& today_fn) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  const std::string today = today_fn ? today_fn() : time::today_local();
  auto pages = conn.query_map(
      "SELECT p.id, p.content_json FROM pages p JOIN lineages l ON l.id = p.lineage_id WHERE l.mode = 'continuous'", {},
      read_page_id_content);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::int64_t total = 0;
  for (const auto& p : *pages) {
    if (!p.content_json) continue;
    auto doc = parse_json_text(*p.content_json);
    // A page whose text does not parse is passed over, so one bad document does not stop the run
    // for the others.
    if (!doc) continue;
    const auto removed = remove_empty_day_markers(*doc, today);
    // An unchanged page is not written, which keeps its updated_at and its stored text as they
    // were.
    if (removed == 0) continue;
    auto u = conn.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?",
                          {json::dump_compact_sorted(*doc), now, p.page_id});
    if (!u) return fail(db_error_to_string(u.error()));
    total += removed;
  }
  return total;
}

Result<models::PageWithLines> clone_page_for_new_day(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                     sync::config::WorkerSlot& slot, std::string_view source_page_id,
                                                     std::string_view target_date) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  const std::string now = time::now_rfc3339();
  auto source = read_page(conn, source_page_id);
  if (!source) return fail(db_error_to_string(source.error()));
  const std::string id = ids::new_uuid_v4();
  auto number = conn.query_row("SELECT COALESCE(MAX(page_number), 0) + 1 FROM pages WHERE date = ?", {target_date},
                               [](const db::Row& r) { return r.integer(0); });
  const std::int64_t page_number = number ? *number : 1;
  // Stays empty when the source has no document or one that does not parse; the copy is still
  // made, without a document.
  std::optional<std::string> content;
  if (source->content_json) {
    if (auto doc = parse_json_text(*source->content_json)) {
      strip_pin_ids(*doc);
      strip_block_ids(*doc);
      content = json::dump_compact_sorted(*doc);
    }
  }
  // The columns not named here take their schema defaults, so what_shifted, for one, is not
  // carried over from the source.
  auto ins = conn.execute(
      "INSERT INTO pages (id, date, page_number, lineage_id, content_json, what_matters_now, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, target_date, page_number, source->lineage_id, content, source->what_matters_now, now, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  auto page = read_page(conn, id);
  if (!page) return fail(db_error_to_string(page.error()));
  // Turns an absent value into JSON null, so the key is still present in the recorded operation.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  op_log::emit_page_blob(engine, conn, id, "clone_page_for_new_day",
                         {{"source_page_id", std::string(source_page_id)},
                          {"target_date", std::string(target_date)},
                          {"lineage_id", opt(source->lineage_id)},
                          {"content_json", opt(content)},
                          {"what_matters_now", opt(source->what_matters_now)}});
  sync::config::nudge_sync_worker(slot, conn);
  return models::PageWithLines{std::move(*page), {}, {}};
}

}  // namespace velbrin::commands
