#include "sync/merge/page_handlers.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "commands/document_walk.h"
#include "commands/page_delete.h"
#include "encoding/base64.h"
#include "logging/log.h"
#include "sync/merge/page_insert.h"
#include "sync/merge/page_refresh.h"
#include "sync/merge/payload.h"
#include "sync/merge/pin_placement.h"
#include "sync/merge/statements.h"
#include "sync/yjs/apply_update.h"
#include "time/time.h"

namespace velbrin::sync::merge {
namespace {

using O = MergeOutcome;
auto log() { return logging::logger(kLogTarget); }

constexpr std::string_view kSelectContent = "SELECT content_json FROM pages WHERE id = ?";

// Settles the pins a change of the page may move: the ones listed (blocks it carries now, pins it
// held before) and the ones it holds now. A pin taken from a deleted page goes to the page the
// placement rule picks over the current tables, so the arrival order of the page edits, the
// deletion and the pin's own changes does not matter.
void settle_pins_of(const db::Connection& conn, std::string_view page_id, std::vector<std::string> pins) {
  auto placed = pins_placed_on(conn, page_id);
  if (!placed) {
    log()->warn("pin placement failed for page {}: {}", page_id, placed.error().message);
    return;
  }
  pins.insert(pins.end(), placed->begin(), placed->end());
  if (auto r = settle_pins(conn, std::move(pins)); !r) {
    log()->warn("pin placement failed for page {}: {}", page_id, r.error().message);
  }
}

void divergence_and_rescue(const db::Connection& conn, const std::string& page_id, const std::string& doc) {
  if (auto r = recompute_pin_divergence(conn, page_id); !r) {
    log()->warn("pin divergence check failed for page {}: {}", page_id, r.error().message);
  }
  if (auto r = rescue_orphaned_pins(conn, page_id, doc); !r) {
    log()->warn("pin orphan rescue failed for page {}: {}", page_id, r.error().message);
  }
  settle_pins_of(conn, page_id, pinned_block_ids(doc));
}

// The derived rows after the page row was just written with doc, which it now holds: the
// document is parsed once for all of them (the stored text and the incoming one are the same).
void refresh_written_document(const db::Connection& conn, const std::string& page_id, const std::string& doc,
                              bool pins) {
  const auto parsed = parse_document(doc);
  if (pins) {
    const auto pinned = parsed ? pinned_block_ids_of(*parsed) : std::vector<std::string>{};
    if (auto r = recompute_pin_divergence(conn, page_id, pinned); !r) {
      log()->warn("pin divergence check failed for page {}: {}", page_id, r.error().message);
    }
    if (auto r = rescue_orphaned_pins(conn, page_id, pinned); !r) {
      log()->warn("pin orphan rescue failed for page {}: {}", page_id, r.error().message);
    }
  }
  settle_pins_of(conn, page_id, parsed ? pinned_block_ids_of(*parsed) : std::vector<std::string>{});
  if (parsed) rearm_swept_attachments_of(conn, *parsed);
  refresh_after_content_merge(conn, page_id, parsed);
}

// One gated page field: its column and stamp column. The SQL is fixed per field.
struct FieldUpdate {
  const char* sql;
};
constexpr FieldUpdate kLineageUpdate{
    "UPDATE pages SET lineage_id = ?, updated_at = ?, hlc_lineage = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
    "WHERE id = ? AND hlc_lineage <= ?"};
constexpr FieldUpdate kFocusUpdate{
    "UPDATE pages SET what_matters_now = ?, updated_at = ?, hlc_focus = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
    "WHERE id = ? AND hlc_focus <= ?"};
// The finished flag follows the note, as the writing device set it with the text: set for a note
// that is not blank, cleared with it.
constexpr FieldUpdate kShiftedUpdate{
    "UPDATE pages SET what_shifted = ?1, what_shifted_complete = (?1 IS NOT NULL AND trim(?1) != ''), "
    "updated_at = ?2, hlc_shifted = ?3, applied_hlc_ts = MAX(applied_hlc_ts, ?4) WHERE id = ?5 AND hlc_shifted <= ?6"};

Result<std::int64_t> update_field(const db::Connection& conn, FieldUpdate f, const std::optional<std::string>& value,
                                  const std::string& now, const std::string& page_id, std::int64_t stamp) {
  return run(conn, f.sql, {value, now, stamp, stamp, page_id, stamp});
}

Step create_page(const db::Connection& conn, const std::string& page_id, const nlohmann::json& fields,
                 std::int64_t stamp, const std::string& now) {
  auto date = text_at(fields, "date");
  auto number = i64_at(fields, "page_number");
  if (!date || !number) return O::Malformed;
  PageFromOp page{.id = page_id, .date = *date, .page_number = *number};
  if (auto r = insert_page_from_op(conn, page, stamp, now); !r) return fail(r.error());
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

Step backfill_page(const db::Connection& conn, const std::string& page_id, const nlohmann::json& fields,
                   std::int64_t stamp, const std::string& now) {
  const std::string date = text_at(fields, "date").value_or("1970-01-01");
  auto lineage = live_trail(conn, text_at(fields, "lineage_id"));
  if (!lineage) return fail(lineage.error());
  PageFromOp page{.id = page_id,
                  .date = date,
                  .page_number = i64_at(fields, "page_number").value_or(1),
                  .lineage_id = std::move(*lineage),
                  .content_json = text_at(fields, "content_json"),
                  .what_matters_now = text_at(fields, "what_matters_now"),
                  .what_shifted = text_at(fields, "what_shifted")};
  if (auto r = insert_page_from_op(conn, page, stamp, now); !r) return fail(r.error());
  if (auto r = recompute_pin_divergence(conn, page_id); !r) {
    log()->warn("pin divergence check failed for page {}: {}", page_id, r.error().message);
  }
  if (page.content_json) {
    if (auto r = rescue_orphaned_pins(conn, page_id, *page.content_json); !r) {
      log()->warn("pin orphan rescue failed for page {}: {}", page_id, r.error().message);
    }
    settle_pins_of(conn, page_id, pinned_block_ids(*page.content_json));
    rearm_from_stored_text(conn, kSelectContent, page_id);
  }
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

Step save_content(const db::Connection& conn, const std::string& page_id, const nlohmann::json& fields,
                  std::int64_t stamp, const std::string& now) {
  auto doc = text_at(fields, "content_json");
  if (!doc) return O::Malformed;
  // The gated write goes first: one changed row means the page is here with older content, the
  // case that applies, and spares reading the row (long document included) once more before it.
  // Only when nothing changed does the stored stamp tell a newer page from a missing one.
  auto n = run(conn,
               "UPDATE pages SET content_json = ?, updated_at = ?, hlc_content = ?, applied_hlc_ts = "
               "MAX(applied_hlc_ts, ?) WHERE id = ? AND hlc_content < ?",
               {*doc, now, stamp, stamp, page_id, stamp});
  if (!n) return fail(n.error());
  if (*n > 0) {
    refresh_written_document(conn, page_id, *doc, true);
    return O::Applied;
  }
  auto current = query_opt(conn, "SELECT hlc_content FROM pages WHERE id = ?", {page_id},
                           [](const db::Row& r) { return r.integer(0); });
  if (!current) return fail(current.error());
  const O pending = *current ? O::Skipped : O::Malformed;
  if (pending != O::Malformed) return pending;

  // The page is missing here: bring it back only for a save nothing newer supersedes, when the page
  // was swept as blank elsewhere (and this save is not blank) or deleted before this save.
  const bool rescue = latest_cleanup_tombstone(conn, page_id).has_value() && !commands::content_is_empty(*doc);
  const auto deleted = latest_delete_page_tombstone(conn, page_id);
  // A save older than the page's deletion lost to it, as on a device that had applied the save
  // before the deletion came: holding it for a retry would keep an error for good, and would
  // bring its text back under a page that a later change re-creates.
  if (!rescue && deleted && stamp < *deleted) return O::Skipped;
  const auto newest_content = latest_content_op_stamp(conn, page_id);
  if (newest_content && stamp < *newest_content) return pending;
  // A deletion removes a page only when it is newer than the page's changes, so a save stamped
  // alike (two devices in one millisecond) outlives it, as on the device that made the save.
  if (!rescue && !(deleted && stamp >= *deleted)) return pending;

  auto created = first_create_op_fields(conn, page_id);
  if (!created) return pending;
  PageFromOp page{.id = page_id, .date = created->first, .page_number = created->second, .content_json = *doc};
  if (auto r = insert_page_from_op(conn, page, stamp, now); !r) return fail(r.error());
  // A page deleted elsewhere comes back with what was set after the deletion only, as on a device
  // that received the deletion before those changes; a page swept as blank keeps its latest. A
  // change this device made while it held no page (the commands write no row then but record the
  // change) is among them.
  const std::int64_t since = deleted.value_or(0);
  if (auto r = restore_latest_field(conn, page_id, "set_focus_lineage", "lineage_id", PageField::Lineage, since); !r) {
    return fail(r.error());
  }
  if (auto r = restore_latest_field(conn, page_id, "update_what_matters_now", "text", PageField::Focus, since); !r) {
    return fail(r.error());
  }
  if (auto r = restore_latest_field(conn, page_id, "update_what_shifted", "text", PageField::Shifted, since); !r) {
    return fail(r.error());
  }
  divergence_and_rescue(conn, page_id, *doc);
  rearm_from_stored_text(conn, kSelectContent, page_id);
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

Step set_focus_lineage(const db::Connection& conn, const std::string& page_id, const nlohmann::json& fields,
                       std::int64_t stamp, const std::string& now) {
  // A trail removed here stands for where its members went (see live_trail).
  const auto lineage = live_trail(conn, text_at(fields, "lineage_id"));
  if (!lineage) return fail(lineage.error());
  auto n = update_field(conn, kLineageUpdate, *lineage, now, page_id, stamp);
  if (!n) return fail(n.error());
  if (*n > 0) return O::Applied;
  if (auto r = ensure_placeholder_page(conn, page_id, stamp); !r) return fail(r.error());
  n = update_field(conn, kLineageUpdate, *lineage, now, page_id, stamp);
  if (!n) return fail(n.error());
  return *n > 0 ? O::Applied : O::Skipped;
}

Step update_note(const db::Connection& conn, const std::string& page_id, const nlohmann::json& fields,
                 std::int64_t stamp, const std::string& now, FieldUpdate field) {
  std::optional<std::string> value = text_at(fields, "text");
  if (value && value->empty()) value.reset();
  if (auto r = ensure_placeholder_page(conn, page_id, stamp); !r) return fail(r.error());
  auto n = update_field(conn, field, value, now, page_id, stamp);
  if (!n) return fail(n.error());
  if (*n == 0) return O::Skipped;
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

// The page's Yjs state made anew from the updates the log holds for it stamped at or after since, in
// stamp order: what a device that received the page's deletion before those updates holds. A
// deletion wipes the living document, so updates from before it no longer count. Absent when no
// update outlives the deletion; an update that cannot be read is passed over, as its merge was.
Result<std::optional<db::Blob>> surviving_yjs_state(const db::Connection& conn, std::string_view page_id,
                                                    std::int64_t since) {
  std::optional<db::Blob> state;
  auto walked = for_each_row(
      conn,
      "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = 'page_yjs' AND "
      "payload_page_id = ?1 AND hlc_ts >= ?2 ORDER BY hlc_ts, op_id",
      {page_id, since}, [&](const db::Row& r) -> Result<void> {
        auto text = r.opt_text(0);
        if (!text) return fail(text.error());
        if (!*text) return ok();
        auto update = encoding::base64_decode_strict(**text);
        if (!update) return ok();
        auto merged = yjs::apply_update(state, *update);
        if (merged) state = std::move(*merged);
        return ok();
      });
  if (!walked) return fail(walked.error());
  return state;
}

// Writes that state; the update being merged (which the log may not hold yet) is folded in too.
Result<void> rebuild_yjs_state(const db::Connection& conn, std::string_view page_id, std::int64_t since,
                               std::span<const std::uint8_t> merging = {}) {
  auto state = surviving_yjs_state(conn, page_id, since);
  if (!state) return fail(state.error());
  if (!merging.empty()) {
    auto merged = yjs::apply_update(*state, merging);
    if (!merged) return fail(merged.error());
    *state = std::move(*merged);
  }
  auto n = run(conn, "UPDATE pages SET yjs_state = ? WHERE id = ?", {*state, page_id});
  if (!n) return fail(n.error());
  return ok();
}

// A Yjs update made after the page's deletion, received here after it: like any later change of the
// page it brings the page back, holding what was set after the deletion only, its living document
// made from the updates that outlive the deletion.
Step yjs_outlives_deletion(const db::Connection& conn, const std::string& page_id, const std::optional<std::string>& doc,
                           std::span<const std::uint8_t> update, std::int64_t stamp, std::int64_t deleted) {
  auto created = first_create_op_fields(conn, page_id);
  if (!created) return O::Malformed;
  const std::string now = time::now_rfc3339();
  PageFromOp page{.id = page_id, .date = created->first, .page_number = created->second, .content_json = doc};
  if (auto r = insert_page_from_op(conn, page, stamp, now); !r) return fail(r.error());
  if (auto r = restore_latest_field(conn, page_id, "set_focus_lineage", "lineage_id", PageField::Lineage, deleted); !r) {
    return fail(r.error());
  }
  if (auto r = restore_latest_field(conn, page_id, "update_what_matters_now", "text", PageField::Focus, deleted); !r) {
    return fail(r.error());
  }
  if (auto r = restore_latest_field(conn, page_id, "update_what_shifted", "text", PageField::Shifted, deleted); !r) {
    return fail(r.error());
  }
  if (auto r = rebuild_yjs_state(conn, page_id, deleted, update); !r) return fail(r.error());
  if (doc) {
    divergence_and_rescue(conn, page_id, *doc);
    rearm_from_stored_text(conn, kSelectContent, page_id);
  }
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

}  // namespace

Step merge_page_blob(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  const std::string op = read_sub_op(payload);
  auto page_id = text_at(payload, "page_id");
  if (!page_id) return O::Malformed;
  const nlohmann::json* fields = read_fields(payload);
  if (!fields) return O::Malformed;
  const std::string now = time::now_rfc3339();

  if (op == "create_new_page" || op == "get_or_create_today") return create_page(conn, *page_id, *fields, stamp, now);
  if (op == "backfill_page_initial_state") return backfill_page(conn, *page_id, *fields, stamp, now);
  if (op == "save_page_content" || op == "save_trail_content") return save_content(conn, *page_id, *fields, stamp, now);
  if (op == "set_focus_lineage") return set_focus_lineage(conn, *page_id, *fields, stamp, now);
  if (op == "update_what_matters_now") return update_note(conn, *page_id, *fields, stamp, now, kFocusUpdate);
  if (op == "update_what_shifted") return update_note(conn, *page_id, *fields, stamp, now, kShiftedUpdate);
  return O::UnknownSubOp;
}

Step merge_page_yjs(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto page_id = text_at(payload, "page_id");
  const nlohmann::json* fields = read_fields(payload);
  if (!page_id || !fields) return O::Malformed;
  auto update_b64 = text_at(*fields, "update");
  if (!update_b64) return O::Malformed;
  auto update = encoding::base64_decode_strict(*update_b64);
  if (!update) {
    log()->warn("yjs merge: update_b64 not base64 (page_id={}): {}", *page_id, update.error().message);
    return O::Malformed;
  }
  struct Stored {
    std::optional<db::Blob> state;
    std::int64_t hlc_content;
  };
  auto stored = query_opt(conn, "SELECT yjs_state, hlc_content FROM pages WHERE id = ?", {*page_id},
                          [](const db::Row& r) -> Result<Stored> {
                            auto s = r.opt_blob(0);
                            auto h = r.integer(1);
                            if (!s) return fail(s.error());
                            if (!h) return fail(h.error());
                            return Stored{std::move(*s), *h};
                          });
  if (!stored) return O::Malformed;
  // An update older than the page's deletion was wiped with the living document: absorbing it
  // would give this device text a device that received the deletion first never holds.
  const auto deleted = latest_delete_page_tombstone(conn, *page_id);
  if (deleted && stamp < *deleted) return O::Skipped;
  if (!*stored) {
    if (!deleted) return O::Malformed;
    auto doc = text_at(*fields, "content_json");
    return yjs_outlives_deletion(conn, *page_id, doc, *update, stamp, *deleted);
  }
  auto merged = yjs::apply_update((*stored)->state, *update);
  if (!merged) {
    log()->warn("yjs merge: invalid update for page_id={}: {}", *page_id, merged.error().message);
    return O::Malformed;
  }
  const std::string now = time::now_rfc3339();
  // The Yjs state is a union and always absorbs the update; the document text it carries is a
  // snapshot, so it only replaces text older than itself (a replayed or late update must not
  // overwrite a newer save).
  auto doc = text_at(*fields, "content_json");
  if (doc && (*stored)->hlc_content < stamp) {
    auto n = run(conn,
                 "UPDATE pages SET yjs_state = ?, content_json = ?, updated_at = ?, hlc_content = ?, applied_hlc_ts = "
                 "MAX(applied_hlc_ts, ?) WHERE id = ?",
                 {db::Blob(std::move(*merged)), *doc, now, stamp, stamp, *page_id});
    if (!n) return fail(n.error());
    if (*n > 0) {
      refresh_written_document(conn, *page_id, *doc, false);
    } else {
      rearm_from_stored_text(conn, kSelectContent, *page_id);
      refresh_after_content_merge(conn, *page_id);
    }
    return O::Applied;
  }
  auto n = run(conn, "UPDATE pages SET yjs_state = ?, updated_at = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?",
               {db::Blob(std::move(*merged)), now, stamp, *page_id});
  if (!n) return fail(n.error());
  return O::Applied;
}

namespace {

// A deletion that arrives after changes made later than it: on a device that received it first,
// those changes brought the page back holding only themselves. Here the page stays, and what it
// holds from before the deletion goes: older fields are emptied (their stamps rise to the
// deletion's), and the pins taken from it before the deletion are detached as the deletion
// detaches them, then rescued by the content that remains.
Step outlived_deletion(const db::Connection& conn, const std::string& page_id, std::int64_t stamp) {
  auto moved = pins_made_on(conn, page_id);
  if (!moved) return fail(moved.error());
  auto held = pins_placed_on(conn, page_id);
  if (!held) return fail(held.error());
  moved->insert(moved->end(), held->begin(), held->end());
  auto n = run(conn,
               "UPDATE pages SET "
               "content_json = CASE WHEN hlc_content < ?2 THEN NULL ELSE content_json END, "
               "what_matters_now = CASE WHEN hlc_focus < ?2 THEN NULL ELSE what_matters_now END, "
               "what_shifted = CASE WHEN hlc_shifted < ?2 THEN NULL ELSE what_shifted END, "
               "what_shifted_complete = CASE WHEN hlc_shifted < ?2 THEN 0 ELSE what_shifted_complete END, "
               "lineage_id = CASE WHEN hlc_lineage < ?2 THEN NULL ELSE lineage_id END, "
               "hlc_content = MAX(hlc_content, ?2), hlc_focus = MAX(hlc_focus, ?2), hlc_shifted = MAX(hlc_shifted, ?2), "
               "hlc_lineage = MAX(hlc_lineage, ?2) WHERE id = ?1",
               {page_id, stamp});
  if (!n) return fail(n.error());
  if (*n == 0) return O::Skipped;
  // A pin taken from the page after the deletion is a change of the page newer than it, as where
  // that pin's creation arrived after the deletion and brought the page back; so is one deleted
  // since, whose creation brought the page back wherever it arrived before its own deletion.
  auto taken = newest_pin_taken_after(conn, page_id, stamp);
  if (!taken) return fail(taken.error());
  if (*taken) {
    auto bumped = run(conn, "UPDATE pages SET applied_hlc_ts = MAX(applied_hlc_ts, ?2) WHERE id = ?1", {page_id, **taken});
    if (!bumped) return fail(bumped.error());
  }
  auto pins = run(conn,
                  "UPDATE shared_objects SET status = CASE WHEN status = 'closed' THEN status ELSE 'orphaned' END, "
                  "source_page_id = NULL WHERE source_page_id = ?1 AND hlc_created < ?2",
                  {page_id, stamp});
  if (!pins) return fail(pins.error());
  auto doc = query_opt(conn, kSelectContent, {page_id}, [](const db::Row& r) { return r.opt_text(0); });
  if (!doc) return fail(doc.error());
  if (*doc && **doc) {
    if (auto r = rescue_orphaned_pins(conn, page_id, ***doc); !r) return fail(r.error());
    const auto carried = pinned_block_ids(***doc);
    moved->insert(moved->end(), carried.begin(), carried.end());
  }
  if (auto r = settle_pins(conn, std::move(*moved)); !r) return fail(r.error());
  // The living document keeps only the updates made after the page's newest deletion (an older
  // one arriving late changes nothing there).
  const std::int64_t newest = std::max(stamp, latest_delete_page_tombstone(conn, page_id).value_or(stamp));
  if (auto r = rebuild_yjs_state(conn, page_id, newest); !r) return fail(r.error());
  refresh_after_content_merge(conn, page_id);
  return O::Applied;
}

}  // namespace

Step merge_delete_page(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto page_id = text_at(payload, "page_id");
  if (!page_id) return O::Malformed;
  // A pin taken from the page after the deletion keeps the page, as any later change of it does
  // (also one deleted since: its creation is in the log).
  auto newer_pin = newest_pin_taken_after(conn, *page_id, stamp);
  if (!newer_pin) return fail(newer_pin.error());
  if (*newer_pin) {
    // That pin's creation brought the page back where it arrived after the deletion, also when
    // the page had not arrived here before it.
    if (auto r = ensure_placeholder_page(conn, *page_id, **newer_pin); !r) return fail(r.error());
    return outlived_deletion(conn, *page_id, stamp);
  }
  if (!tombstone_is_newer(conn, "pages", *page_id, stamp)) return outlived_deletion(conn, *page_id, stamp);
  // The pins made on the page and the ones it held go wherever the placement rule puts them now.
  auto moved = pins_made_on(conn, *page_id);
  if (!moved) return fail(moved.error());
  auto held = pins_placed_on(conn, *page_id);
  if (!held) return fail(held.error());
  moved->insert(moved->end(), held->begin(), held->end());
  if (auto r = commands::delete_page_cascade(conn, *page_id); !r) return fail(r.error());
  if (auto r = settle_pins(conn, std::move(*moved)); !r) return fail(r.error());
  return O::Applied;
}

Step merge_cleanup_orphan_page(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto page_id = text_at(payload, "page_id");
  if (!page_id) return O::Malformed;
  auto refuse = [&] {
    log()->info(
        "sync merge: GC tombstone for page {} refused — local row is not GC garbage, the emptiness guess is disproven",
        *page_id);
    return O::Skipped;
  };
  auto exists = query_opt(conn, "SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)", {*page_id},
                          [](const db::Row& r) { return r.integer(0); });
  if (!exists) return fail(exists.error());
  if (*exists && **exists) {
    auto blank = commands::page_is_blank(conn, *page_id);
    if (!blank) return fail(blank.error());
    if (!*blank) return refuse();
  }
  // The sweep elsewhere removes only the page row. Rows here that still hang on the page (pins,
  // lines, sessions, continuing pages) disprove its blankness just as a note would: the delete is
  // refused rather than failed, which would be replayed every tick for good.
  auto n = run(conn, "DELETE FROM pages WHERE id = ? AND applied_hlc_ts < ?", {*page_id, stamp});
  if (!n) {
    if (n.error().message == "FOREIGN KEY constraint failed") return refuse();
    return fail(n.error());
  }
  return O::Applied;
}

}  // namespace velbrin::sync::merge
