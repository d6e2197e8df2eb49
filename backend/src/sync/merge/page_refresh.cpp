/*
 * Brings what is derived from a page's stored document back in line after a merge, and answers
 * questions about that page from the operation log. The document's text is parsed to a tree, which
 * is walked for pin ids and blob hashes; these drive updates of shared_objects and attachments,
 * while the same tree feeds the search row and the reference tables. Overloads that take a parsed
 * document or a ready pin list let a caller parse once and reuse the result. Failures on pins and
 * page fields are returned to the caller, whereas those on re-arming attachments and refreshing
 * references are only logged. The log queries supply stamps, a creation's day and number, and the
 * value a field is put back to.
 */
#include "sync/merge/page_refresh.h"

#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "attachments/blob_hashes.h"
#include "commands/document_walk.h"
#include "commands/page_content.h"
#include "commands/pin_refs.h"
#include "json/parse.h"
#include "logging/log.h"
#include "search/index.h"
#include "search/plain_text.h"
#include "sync/merge/gates.h"
#include "sync/merge/statements.h"

namespace velbrin::sync::merge {
namespace {

auto log() { return logging::logger(kLogTarget); }

// Turns a parse failure into absence, so callers handle an unreadable document as they would a
// missing one.
std::optional<nlohmann::json> parse_doc(std::string_view text) {
  auto doc = commands::parse_document(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// MAX over no matching rows still returns one row, holding NULL. That case and a failed query both
// come back as absent, so a caller cannot tell them apart.
std::optional<std::int64_t> max_stamp(const db::Connection& conn, std::string_view sql, std::string_view page_id) {
  auto v = query_opt(conn, sql, {page_id}, [](const db::Row& r) { return r.opt_integer(0); });
  if (!v || !*v) return std::nullopt;
  return **v;
}

}  // namespace

std::optional<nlohmann::json> parse_document(std::string_view content_json) { return parse_doc(content_json); }

// Text that does not parse gives an empty list, the same answer as a document without pins.
std::vector<std::string> pinned_block_ids(std::string_view content_json) {
  auto doc = parse_doc(content_json);
  if (!doc) return {};
  return pinned_block_ids_of(*doc);
}

// Ids come back in document order with duplicates kept. The pinId of a pinRef node is left out,
// but the node's children are still walked.
std::vector<std::string> pinned_block_ids_of(const nlohmann::json& doc) {
  std::vector<std::string> ids;
  // Depth first in document order without recursion: a hostile document may nest deeply.
  std::vector<const nlohmann::json*> stack{&doc};
  while (!stack.empty()) {
    const nlohmann::json* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    auto attrs = node->find("attrs");
    auto type = node->find("type");
    const bool is_ref = type != node->end() && type->is_string() && type->get_ref<const std::string&>() == "pinRef";
    if (attrs != node->end() && attrs->is_object() && !is_ref) {
      auto pin = attrs->find("pinId");
      if (pin != attrs->end() && pin->is_string()) ids.push_back(pin->get<std::string>());
    }
    auto content = node->find("content");
    if (content != node->end() && content->is_array()) {
      // Pushing in reverse makes the first child the next one popped: for children a, b the stack
      // receives b then a, so a and its whole subtree are handled before b.
      for (auto it = content->rbegin(); it != content->rend(); ++it) stack.push_back(&*it);
    }
  }
  return ids;
}

// Works from the content stored at the time of the call, so it has to follow the write of the
// merged content. A missing page, NULL content or unparsable text leaves the list empty, which
// marks the page's pins that are not orphaned as diverged.
Result<void> recompute_pin_divergence(const db::Connection& conn, std::string_view page_id) {
  auto doc = query_opt(conn, "SELECT content_json FROM pages WHERE id = ?", {page_id},
                       [](const db::Row& r) { return r.opt_text(0); });
  if (!doc) return fail(doc.error());
  std::vector<std::string> pinned;
  if (*doc && **doc) pinned = pinned_block_ids(***doc);
  return recompute_pin_divergence(conn, page_id, pinned);
}

// A pin is diverged (1) when its id is absent from the list and not diverged (0) when present.
// With the list {a, c} and stored flags a=0, b=0, c=1, a is left alone, b becomes 1 and c becomes
// 0.
Result<void> recompute_pin_divergence(const db::Connection& conn, std::string_view page_id,
                                      const std::vector<std::string>& pinned) {
  const std::unordered_set<std::string> present(pinned.begin(), pinned.end());
  struct Pin {
    std::string id;
    std::optional<std::int64_t> diverged;
  };
  // Rows are gathered first and updated afterwards, so the table is not changed while the SELECT
  // is still stepping through it.
  std::vector<Pin> pins;
  auto listed = for_each_row(conn, "SELECT id, diverged FROM shared_objects WHERE source_page_id = ? AND status != 'orphaned'",
                             {page_id}, [&](const db::Row& r) -> Result<void> {
                               auto id = r.text(0);
                               if (!id) return fail(id.error());
                               std::optional<std::int64_t> diverged;
                               // A flag that is not an integer stays absent, which equals neither
                               // 0 nor 1, so the loop below writes a proper value for it.
                               if (r.storage_class(1) == db::StorageClass::Integer) {
                                 if (auto d = r.integer(1)) diverged = *d;
                               }
                               pins.push_back({std::move(*id), diverged});
                               return ok();
                             });
  if (!listed) return listed;
  for (const auto& pin : pins) {
    const std::int64_t value = present.contains(pin.id) ? 0 : 1;
    // A pin already holding the value is left alone: rewriting it would change nothing but would
    // still dirty its page for the commit.
    if (pin.diverged == value) continue;
    auto n = run(conn, "UPDATE shared_objects SET diverged = ? WHERE id = ?", {value, pin.id});
    if (!n) return fail(n.error());
  }
  return ok();
}

Result<void> rescue_orphaned_pins(const db::Connection& conn, std::string_view page_id, std::string_view content_json) {
  return rescue_orphaned_pins(conn, page_id, pinned_block_ids(content_json));
}

// Reopens orphaned pins whose block is in the document; COALESCE fills the source page only where
// it is NULL. Run this before recompute_pin_divergence, which skips orphaned rows and would
// otherwise leave the rescued pin's flag stale.
Result<void> rescue_orphaned_pins(const db::Connection& conn, std::string_view page_id,
                                  const std::vector<std::string>& pinned) {
  for (const auto& pin : pinned) {
    auto n = run(conn,
                 "UPDATE shared_objects SET status = 'open', source_page_id = COALESCE(source_page_id, ?) "
                 "WHERE id = ? AND status = 'orphaned'",
                 {page_id, pin});
    if (!n) return fail(n.error());
  }
  return ok();
}

void rearm_swept_attachments(const db::Connection& conn, std::string_view content_json) {
  auto doc = parse_doc(content_json);
  if (!doc) return;
  rearm_swept_attachments_of(conn, *doc);
}

// The set makes a blob used several times in the document cost one update. A failed update is
// logged and the loop goes on to the remaining hashes.
void rearm_swept_attachments_of(const db::Connection& conn, const nlohmann::json& doc) {
  std::set<std::string> hashes;
  attachments::collect_blob_hashes(doc, hashes);
  for (const auto& h : hashes) {
    auto n = run(conn, "UPDATE attachments SET gc_swept = 0 WHERE blob_hash = ?1 AND gc_swept = 1", {h});
    if (!n) log()->warn("merge: could not re-arm swept attachment {}: {}", h, n.error().message);
  }
}

// The statement must take the id as its single parameter and return the document text in its first
// column. No row or a NULL text means nothing to re-arm.
void rearm_from_stored_text(const db::Connection& conn, std::string_view select_sql, std::string_view id) {
  auto text = query_opt(conn, select_sql, {id}, [](const db::Row& r) { return r.opt_text(0); });
  if (!text) {
    log()->warn("merge: could not read content for re-arm (id={}): {}", id, text.error().message);
    return;
  }
  if (*text && **text) rearm_swept_attachments(conn, ***text);
}

namespace {

// The full-text row, then the page and pin references, all from one parse of the stored document.
void refresh_from(const db::Connection& conn, std::string_view page_id, const search::IndexedPage& page,
                  const std::optional<nlohmann::json>& doc) {
  // Without a usable document the text is empty but the row is still rewritten, so earlier words
  // do not stay searchable and the notes are still passed on.
  const std::string text = doc ? search::extract_plain_text(*doc).value_or(std::string()) : std::string();
  search::rewrite_page_row(conn, page_id, text, page.notes);
  // References are left as they stand when there is no parsed document to derive them from.
  if (!page.content_json || !doc) return;
  if (auto r = commands::refresh_page_refs_of(conn, page_id, *doc); !r) {
    log()->warn("page refs refresh failed for page {}: {}", page_id, r.error().message);
  }
  if (auto r = commands::refresh_pin_refs_of(conn, page_id, *doc); !r) {
    log()->warn("pin refs refresh failed for page {}: {}", page_id, r.error().message);
  }
}

}  // namespace

void refresh_after_content_merge(const db::Connection& conn, std::string_view page_id) {
  auto page = search::read_indexed_page(conn, page_id);
  if (!page || !*page) return;
  const std::optional<nlohmann::json> doc =
      (*page)->content_json ? parse_doc(*(*page)->content_json) : std::optional<nlohmann::json>();
  refresh_from(conn, page_id, **page, doc);
}

// The document passed in must be the parse of the content now stored: the row supplies only the
// notes and whether content exists, so another document would put the wrong text and references in
// place.
void refresh_after_content_merge(const db::Connection& conn, std::string_view page_id,
                                 const std::optional<nlohmann::json>& stored_doc) {
  auto page = search::read_indexed_page(conn, page_id);
  if (!page || !*page) return;
  refresh_from(conn, page_id, **page, stored_doc);
}

// Looks at the first entry of kPageTombstones alone, while create_refused_by_tombstone receives
// the whole list. The insert code uses this stamp as the floor for a revived page's empty fields,
// or 0 when it is absent.
std::optional<std::int64_t> latest_delete_page_tombstone(const db::Connection& conn, std::string_view page_id) {
  return latest_tombstone_stamp(conn, kPageTombstones[0], page_id);
}

std::optional<std::int64_t> latest_cleanup_tombstone(const db::Connection& conn, std::string_view page_id) {
  return latest_tombstone_stamp(conn, kPageCleanupTombstone, page_id);
}

// The page lookups of the log name "compacted = 0", as idx_op_log_page_blob_page does, so that the
// index serves them: a compacted save is never their answer, since a newer save of its field stays.
std::optional<std::int64_t> latest_content_op_stamp(const db::Connection& conn, std::string_view page_id) {
  return max_stamp(conn,
                   "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'page_blob' AND payload_op IN ('save_page_content', "
                   "'save_trail_content', 'backfill_page_initial_state') AND payload_page_id = ?1 AND compacted = 0",
                   page_id);
}

std::optional<std::pair<std::string, std::int64_t>> first_create_op_fields(const db::Connection& conn,
                                                                           std::string_view page_id) {
  using Fields = std::optional<std::pair<std::string, std::int64_t>>;
  // The unary plus on hlc_ts keeps SQLite from choosing an index for the sort order, leaving it
  // free to use the one that finds the page.
  auto v = query_opt(
      conn,
      "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.date'), json_extract(CAST(payload_blob AS TEXT), "
      "'$.fields.page_number') FROM op_log WHERE op_kind = 'page_blob' AND payload_page_id = ?1 AND payload_op "
      "IN ('get_or_create_today','create_new_page','backfill_page_initial_state') AND compacted = 0 ORDER BY +hlc_ts ASC "
      "LIMIT 1",
      {page_id}, [](const db::Row& r) -> Result<Fields> {
        // LIMIT 1 has already picked the earliest creation, so an unusable one is not replaced by
        // a later one: with creations at 100 and 200, a missing date at 100 gives absence, and a
        // placeholder is then dated today.
        if (r.storage_class(0) != db::StorageClass::Text || r.storage_class(1) != db::StorageClass::Integer) {
          return Fields{};
        }
        auto date = r.text(0);
        auto number = r.integer(1);
        if (!date || !number) return Fields{};
        return Fields(std::pair(std::move(*date), *number));
      });
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

// Writes the newest logged value at or after since, together with its stamp. For operations at 50
// and 80, since 60 restores the one at 80, and since 90 changes nothing. The update does not
// compare against the field's present stamp, so the caller must already have decided that the log
// should prevail.
Result<void> restore_latest_field(const db::Connection& conn, std::string_view page_id, std::string_view sub_op,
                                  std::string_view field_name, PageField column, std::int64_t since) {
  struct Found {
    std::optional<std::string> value;
    std::int64_t stamp;
  };
  const std::string path = fmt::format("$.fields.{}", field_name);
  auto found = query_opt(
      conn,
      "SELECT json_extract(CAST(payload_blob AS TEXT), ?3), hlc_ts FROM op_log WHERE op_kind = 'page_blob' AND "
      "payload_op = ?2 AND payload_page_id = ?1 AND compacted = 0 AND hlc_ts >= ?4 ORDER BY hlc_ts DESC LIMIT 1",
      {page_id, sub_op, path, since}, [](const db::Row& r) -> Result<Found> {
        auto stamp = r.integer(1);
        if (!stamp) return fail(stamp.error());
        Found f{std::nullopt, *stamp};
        // Anything but non-empty text leaves the value absent while the stamp is kept, so a logged
        // clearing is restored as NULL under its own stamp.
        if (r.storage_class(0) == db::StorageClass::Text) {
          auto t = r.text(0);
          if (t && !t->empty()) f.value = std::move(*t);
        }
        return f;
      });
  if (!found) return fail(found.error());
  if (!*found) return ok();
  std::optional<std::string> value = std::move((*found)->value);
  if (column == PageField::Lineage && value) {
    // A trail removed here stands for where its members went, as for the assignment itself.
    auto live = live_trail(conn, value);
    if (!live) return fail(live.error());
    value = std::move(*live);
  }
  // A trail with no row in lineages is not assigned; the column becomes NULL and still takes the
  // operation's stamp.
  if (column == PageField::Lineage && value) {
    auto n = query_opt(conn, "SELECT COUNT(*) FROM lineages WHERE id = ?", {*value},
                       [](const db::Row& r) { return r.integer(0); });
    if (!n) return fail(n.error());
    if (!*n || **n <= 0) value.reset();
  }
  // A PageField value without a case would leave this null, so a new one needs its own UPDATE
  // here.
  const char* sql = nullptr;
  switch (column) {
    case PageField::Lineage:
      // The field stamp is set outright, but the row stamp only rises: with applied_hlc_ts 90 and
      // an operation at 80, hlc_lineage becomes 80 and applied_hlc_ts stays 90.
      sql = "UPDATE pages SET lineage_id = ?1, hlc_lineage = ?2, applied_hlc_ts = MAX(applied_hlc_ts, ?2) WHERE id = ?3";
      break;
    case PageField::Focus:
      sql = "UPDATE pages SET what_matters_now = ?1, hlc_focus = ?2, applied_hlc_ts = MAX(applied_hlc_ts, ?2) "
            "WHERE id = ?3";
      break;
    case PageField::Shifted:
      // The completion flag is derived in the same statement so that it changes together with the
      // text. The IS NOT NULL test makes a cleared field store 0, where the trim comparison alone
      // would yield NULL.
      sql = "UPDATE pages SET what_shifted = ?1, what_shifted_complete = (?1 IS NOT NULL AND trim(?1) != ''), "
            "hlc_shifted = ?2, applied_hlc_ts = MAX(applied_hlc_ts, ?2) WHERE id = ?3";
      break;
  }
  // A page id without a row matches nothing and still counts as success.
  auto n = run(conn, sql, {value, (*found)->stamp, page_id});
  if (!n) return fail(n.error());
  return ok();
}

}  // namespace velbrin::sync::merge
