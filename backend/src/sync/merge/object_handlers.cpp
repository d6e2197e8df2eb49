#include "sync/merge/object_handlers.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>
#include <limits>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync/merge/page_insert.h"
#include "sync/merge/page_refresh.h"
#include "sync/merge/payload.h"
#include "sync/merge/pin_placement.h"
#include "sync/merge/statements.h"
#include "time/time.h"

namespace velbrin::sync::merge {
namespace {

using O = MergeOutcome;
auto log() { return logging::logger(kLogTarget); }

// Judges a gated pin or trail update by the rows it changed.
Step judge(const db::Connection& conn, const Result<std::int64_t>& changed, std::string_view table,
           const std::string& id, std::int64_t stamp) {
  if (!changed) return fail(changed.error());
  if (*changed > 0) return O::Applied;
  return classify_unapplied_update(conn, table, id, stamp);
}

Step create_pin(const db::Connection& conn, const std::string& pin_id, const nlohmann::json& f, std::int64_t stamp,
                const std::string& now) {
  auto object_type = text_at(f, "object_type");
  auto content = text_at(f, "content");
  if (!object_type || !content) return O::Malformed;
  // What the pin's creation does to its page comes first: a pin deleted since was still taken
  // from the page, as on a device that merged it before its deletion.
  const bool refused = create_refused_by_tombstone(conn, kPinTombstones, pin_id, stamp);
  // A pin taken from a page that was deleted here: one made before the deletion arrives as the
  // deletion left such pins, detached and orphaned (a closed pin only loses its source); one made
  // after it brings the page back, as any later change of the page does. Holding it for a page that
  // never comes back would replay it for good.
  auto source = text_at(f, "source_page_id");
  auto status = text_at(f, "status").value_or("open");
  if (source) {
    auto page = query_opt(conn, "SELECT 1 FROM pages WHERE id = ?", {*source}, [](const db::Row& r) { return r.integer(0); });
    if (!page) return fail(page.error());
    const auto deleted = *page ? std::nullopt : latest_delete_page_tombstone(conn, *source);
    if (*page) {
      // The page came back after a deletion older than this pin: the pin counts among the changes
      // that outlive the deletion, as where it arrived before the deletion (or brought the page back).
      if (const auto gone = latest_delete_page_tombstone(conn, *source); gone && *gone < stamp) {
        auto n = run(conn, "UPDATE pages SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE id = ?", {stamp, *source});
        if (!n) return fail(n.error());
      }
    }
    if (deleted && *deleted < stamp) {
      if (auto r = ensure_placeholder_page(conn, *source, stamp); !r) return fail(r.error());
    } else if (deleted || (!*page && latest_cleanup_tombstone(conn, *source))) {
      source.reset();
      if (status != "closed") status = "orphaned";
    }
  }
  if (refused) return O::Skipped;
  auto trail = live_trail(conn, text_at(f, "lineage_id"));
  if (!trail) return fail(trail.error());
  auto n = run(conn,
               "INSERT OR IGNORE INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, "
               "status, auto_insert, position, created_at, updated_at, applied_hlc_ts, hlc_created, hlc_scope, "
               "hlc_status, hlc_content, hlc_title, hlc_auto_insert, hlc_position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
               "?7, ?8, ?9, ?10, ?10, ?11, ?11, ?11, ?11, ?11, ?11, ?11, ?11)",
               {pin_id, *trail, source, *object_type, text_at(f, "title"), *content, status,
                bool_at(f, "auto_insert").value_or(false), i64_at(f, "position").value_or(0), now, stamp});
  if (!n) return fail(n.error());
  rearm_from_stored_text(conn, "SELECT content FROM shared_objects WHERE id = ?", pin_id);
  // A pin taken from a page deleted before this creation arrived goes where the placement rule
  // puts it (a page that already carries its block may hold it).
  if (auto r = settle_pins(conn, {pin_id}); !r) return fail(r.error());
  return O::Applied;
}

Step reorder_pins(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  const auto* ids = member(payload, "ids");
  if (!ids || !ids->is_array()) return O::Malformed;
  const std::string now = time::now_rfc3339();
  std::int64_t moved = 0;
  std::int64_t position = 0;
  for (const auto& id : *ids) {
    if (id.is_string()) {
      auto n = run(conn,
                   "UPDATE shared_objects SET position = ?1, updated_at = ?2, hlc_position = ?3, applied_hlc_ts = "
                   "MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND hlc_position < ?3",
                   {position, now, stamp, id.get<std::string>()});
      if (!n) return fail(n.error());
      moved += *n;
      // A pin that is not here yet (its creation is still on its way, or held) would lose its
      // place for good if the reorder were answered as done: hold the whole reorder for the
      // replay instead. A pin deleted here never comes back, so it is passed over.
      if (*n == 0) {
        auto present = query_opt(conn, "SELECT id FROM shared_objects WHERE id = ?", {id.get<std::string>()},
                                 [](const db::Row& r) { return r.text(0); });
        if (!present) return fail(present.error());
        if (!*present &&
            !create_refused_by_tombstone(conn, kPinTombstones, id.get<std::string>(),
                                         std::numeric_limits<std::int64_t>::min())) {
          return O::Malformed;
        }
      }
    }
    ++position;
  }
  return !ids->empty() && moved == 0 ? O::Skipped : O::Applied;
}

// Children of a removed trail move up to its parent. A parent that is the trail itself (a loop
// received as is) or the child itself would leave the child hanging on the removed trail or
// pointing at itself; such a child gets no parent instead. Stamps stay as they are (see
// move_trail_members).
Result<void> lift_child_trails(const db::Connection& conn, const std::string& trail) {
  auto parent = lineage_parent(conn, trail);
  if (!parent) return fail(parent.error());
  std::optional<std::string> up = *parent;
  if (up && *up == trail) up.reset();
  auto n = run(conn,
               "UPDATE lineages SET parent_id = CASE WHEN id = ?1 THEN NULL ELSE ?1 END WHERE parent_id = ?2",
               {up, trail});
  if (!n) return fail(n.error());
  return ok();
}

// Every member moves, also one placed on the trail by a change newer than the removal: left behind
// it would keep the trail's final delete failing its foreign key on every replay, and a device that
// received the removal first sends that same change to the target anyway (live_trail). The stamps
// stay those of the change that put the member on the trail: a member's trail is the newest change
// of it, read through the removals, so a change older than that one and newer than the removal must
// still win, as it does where the removal arrives later.
Result<void> move_trail_members(const db::Connection& conn, const std::optional<std::string>& to,
                                const std::string& source) {
  auto target = live_trail(conn, to);
  if (!target) return fail(target.error());
  if (*target == source) target->reset();
  auto pages = run(conn, "UPDATE pages SET lineage_id = ?1 WHERE lineage_id = ?2", {*target, source});
  if (!pages) return fail(pages.error());
  auto pins = run(conn,
                  "UPDATE shared_objects SET lineage_id = ?1 WHERE lineage_id = ?2", {*target, source});
  if (!pins) return fail(pins.error());
  return ok();
}

// Where each removal of the trail received here sends its members now (the removal's own target,
// read through the removals since), one entry per distinct place; NULL stands for no trail.
Result<std::vector<std::optional<std::string>>> removal_destinations(const db::Connection& conn,
                                                                     const std::string& trail) {
  std::vector<std::optional<std::string>> targets;
  auto collect = [&](std::string_view sql) -> Result<void> {
    return for_each_row(conn, sql, {trail}, [&](const db::Row& r) -> Result<void> {
      std::optional<std::string> to;
      if (r.storage_class(0) == db::StorageClass::Text) {
        auto t = r.text(0);
        if (!t) return fail(t.error());
        to = std::move(*t);
      }
      targets.push_back(std::move(to));
      return ok();
    });
  };
  if (auto r = collect("SELECT json_extract(CAST(payload_blob AS TEXT), '$.target_lineage_id') FROM op_log WHERE "
                       "op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT)) AND "
                       "json_extract(CAST(payload_blob AS TEXT), '$.lineage_id') = ?1 AND "
                       "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'delete_lineage'");
      !r) {
    return fail(r.error());
  }
  if (auto r = collect("SELECT json_extract(CAST(payload_blob AS TEXT), '$.target_id') FROM op_log WHERE "
                       "op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT)) AND "
                       "json_extract(CAST(payload_blob AS TEXT), '$.source_id') = ?1 AND "
                       "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'fold_lineage'");
      !r) {
    return fail(r.error());
  }
  std::vector<std::optional<std::string>> places;
  for (auto& to : targets) {
    auto live = live_trail(conn, to);
    if (!live) return fail(live.error());
    if (*live == trail) live->reset();
    if (std::find(places.begin(), places.end(), *live) == places.end()) places.push_back(std::move(*live));
  }
  return places;
}

// A member (page or pin) of a trail: its id and the stamp of the change that put it on its trail.
struct Member {
  std::string id;
  std::int64_t stamp = 0;
};

// The members of one kind sitting at place (NULL: on no trail), each with its trail stamp.
Result<std::vector<Member>> members_at(const db::Connection& conn, std::string_view sql,
                                       const std::optional<std::string>& place) {
  std::vector<Member> out;
  auto walked = for_each_row(conn, sql, {place}, [&](const db::Row& r) -> Result<void> {
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto stamp = r.integer(1);
    if (!stamp) return fail(stamp.error());
    out.push_back({std::move(*id), *stamp});
    return ok();
  });
  if (!walked) return fail(walked.error());
  return out;
}

// The trail the member's own newest assignment named: the operation in the log that carries the
// member's trail stamp. Absent when the log holds no such operation (a page emptied by its
// deletion carries the deletion's stamp) or when that operation named no trail.
Result<std::optional<std::string>> assigned_trail(const db::Connection& conn, std::string_view sql,
                                                  const Member& m) {
  auto named = query_opt(conn, sql, {m.id, m.stamp}, [](const db::Row& r) -> Result<std::optional<std::string>> {
    if (r.storage_class(0) != db::StorageClass::Text) return std::optional<std::string>{};
    auto t = r.text(0);
    if (!t) return fail(t.error());
    return std::optional<std::string>{std::move(*t)};
  });
  if (!named) return fail(named.error());
  if (!*named) return std::optional<std::string>{};
  return std::move(**named);
}

// A member's trail is its newest assignment read through the removals, and a removed trail leads
// where its newest removal sends it. Two devices may remove one trail, each to its own target: the
// removal that arrives first moves the members, and the one that arrives later finds the trail gone
// and nothing to move. Wherever the newest removal is not the one that moved them, the members an
// older removal put at its target are read again from their own assignment, so every arrival order
// ends with the members where the newest removal sends them.
Result<void> follow_newest_removal(const db::Connection& conn, const std::string& trail) {
  auto places = removal_destinations(conn, trail);
  if (!places) return fail(places.error());
  if (places->size() < 2) return ok();
  auto newest = live_trail(conn, trail);
  if (!newest) return fail(newest.error());
  struct Kind {
    const char* members;
    const char* assignment;
    const char* move;
  };
  static constexpr Kind kKinds[] = {
      {"SELECT id, hlc_lineage FROM pages WHERE lineage_id IS ?1 AND hlc_lineage > 0",
       "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.lineage_id') FROM op_log WHERE op_kind = 'page_blob' "
       "AND payload_page_id = ?1 AND payload_op IN ('set_focus_lineage', 'backfill_page_initial_state') AND "
       "compacted = 0 AND hlc_ts = ?2 LIMIT 1",
       "UPDATE pages SET lineage_id = ?1 WHERE id = ?2"},
      {"SELECT id, hlc_scope FROM shared_objects WHERE lineage_id IS ?1 AND hlc_scope > 0",
       "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.lineage_id') FROM op_log WHERE op_kind = 'pin_op' AND "
       "json_valid(CAST(payload_blob AS TEXT)) AND json_extract(CAST(payload_blob AS TEXT), '$.pin_id') = ?1 AND "
       "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin', 'update_pin_scope') "
       "AND hlc_ts = ?2 LIMIT 1",
       "UPDATE shared_objects SET lineage_id = ?1 WHERE id = ?2"},
  };
  for (const auto& place : *places) {
    if (place == *newest) continue;
    for (const auto& kind : kKinds) {
      auto members = members_at(conn, kind.members, place);
      if (!members) return fail(members.error());
      for (const auto& m : *members) {
        auto named = assigned_trail(conn, kind.assignment, m);
        if (!named) return fail(named.error());
        if (!*named) continue;
        auto live = live_trail(conn, *named);
        if (!live) return fail(live.error());
        if (*live == place) continue;
        if (*live) {
          // A trail that has not arrived yet is left to the operation the foreign key holds.
          auto here = query_opt(conn, "SELECT 1 FROM lineages WHERE id = ?", {**live},
                                [](const db::Row& r) { return r.integer(0); });
          if (!here) return fail(here.error());
          if (!*here) continue;
        }
        if (auto n = run(conn, kind.move, {*live, m.id}); !n) return fail(n.error());
      }
    }
  }
  return ok();
}

}  // namespace

bool is_device_local_setting(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kLocal = {"ui_scale", "sync_revoked", "global_shortcut", "sync_rotation_pending",
                                                             "snapshot_last_seq", "encryption_enabled"};
  for (auto k : kLocal) {
    if (k == key) return true;
  }
  return false;
}

Result<std::int64_t> read_pin_count(const db::Connection& conn, std::string_view id) {
  auto n = query_opt(conn, "SELECT COUNT(*) FROM shared_objects WHERE id = ?", {id},
                     [](const db::Row& r) { return r.integer(0); });
  if (!n) return fail(n.error());
  return n->value_or(0);
}

Result<std::int64_t> read_setting_count(const db::Connection& conn, std::string_view key) {
  auto n = query_opt(conn, "SELECT COUNT(*) FROM settings WHERE key = ?", {key},
                     [](const db::Row& r) { return r.integer(0); });
  if (!n) return fail(n.error());
  return n->value_or(0);
}

Result<std::optional<std::string>> lineage_parent(const db::Connection& conn, std::string_view id) {
  auto p = query_opt(conn, "SELECT parent_id FROM lineages WHERE id = ?", {id},
                     [](const db::Row& r) { return r.opt_text(0); });
  if (!p) return fail(p.error());
  if (!*p) return std::optional<std::string>{};
  return std::move(**p);
}

namespace {

// The first "name (n)" no trail other than own_id holds.
Result<std::string> suffixed_trail_name(const db::Connection& conn, std::string_view name, std::string_view own_id) {
  constexpr int kMaxTries = 100000;
  for (int n = 2; n < kMaxTries; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    auto holder = query_opt(conn, "SELECT id FROM lineages WHERE name = ? AND id != ?", {candidate, own_id},
                            [](const db::Row& r) { return r.text(0); });
    if (!holder) return fail(holder.error());
    if (!*holder) return candidate;
  }
  return fail(fmt::format("no free trail name for {}", name));
}

// The name trail id gets when it is named name by a change stamped stamp. Names are unique here,
// and two devices may give one name to two trails: the trail named first (by name stamp, then id)
// keeps it wherever the two meet, and the other gets the first free " (2)", " (3)"... suffix, so
// every device ends with the same names. A holder named later than this change yields its name.
// how is "created as" or "renamed to", for the warning.
Result<std::string> claim_trail_name(const db::Connection& conn, const std::string& name, const std::string& id,
                                     std::int64_t stamp, std::string_view how) {
  struct Holder {
    std::string id;
    std::int64_t named;
  };
  auto holder = query_opt(conn, "SELECT id, hlc_name FROM lineages WHERE name = ? AND id != ?", {name, id},
                          [](const db::Row& r) -> Result<Holder> {
                            auto hid = r.text(0);
                            if (!hid) return fail(hid.error());
                            auto named = r.integer(1);
                            if (!named) return fail(named.error());
                            return Holder{std::move(*hid), *named};
                          });
  if (!holder) return fail(holder.error());
  if (!*holder) return name;
  const Holder& h = **holder;
  if (std::pair(h.named, std::string_view(h.id)) < std::pair(stamp, std::string_view(id))) {
    auto free_name = suffixed_trail_name(conn, name, id);
    if (free_name) log()->warn("merge: trail name {:?} already taken here; trail {} {} {:?}", name, id, how, *free_name);
    return free_name;
  }
  auto bumped = suffixed_trail_name(conn, name, h.id);
  if (!bumped) return fail(bumped.error());
  if (auto r = run(conn, "UPDATE lineages SET name = ? WHERE id = ?", {*bumped, h.id}); !r) return fail(r.error());
  log()->warn("merge: trail name {:?} was given earlier to trail {}; trail {} here renamed to {:?}", name, id, h.id,
              *bumped);
  return name;
}

// A parent change of a trail removed here that arrives after the removal: the removal lifted the
// trail's children to the parent it had then, and a device that received this change first lifted
// them to the new one. The trails that ask for the removed one (by their own newest parent
// operation) move to where it leads now, through removed trails that asked for it in turn.
Result<void> relift_children(const db::Connection& conn, const std::string& removed) {
  constexpr std::size_t kMaxRemoved = 4096;  // bounds a chain of removals received as is
  std::vector<std::string> queue{removed};
  std::set<std::string> seen{removed};
  for (std::size_t i = 0; i < queue.size() && i < kMaxRemoved; ++i) {
    const std::string gone = queue[i];
    auto askers = conn.query_map(
        "SELECT DISTINCT doc_id FROM op_log WHERE op_kind = 'lineage_op' AND doc_id IS NOT NULL AND "
        "json_extract(CAST(payload_blob AS TEXT), '$.fields.parent_id') = ?",
        {gone}, [](const db::Row& r) { return r.text(0); });
    if (!askers) return fail(askers.error());
    auto up = live_parent_trail(conn, gone);
    if (!up) return fail(up.error());
    for (const auto& child : *askers) {
      if (last_known_parent(conn, child) != gone) continue;
      auto n = run(conn, "UPDATE lineages SET parent_id = ? WHERE id = ? AND parent_id IS NOT ?",
                   {*up && *up == child ? std::optional<std::string>{} : *up, child, *up});
      if (!n) return fail(n.error());
      auto present = query_opt(conn, "SELECT 1 FROM lineages WHERE id = ?", {child},
                               [](const db::Row& r) { return r.integer(0); });
      if (!present) return fail(present.error());
      if (!*present && seen.insert(child).second) queue.push_back(child);
    }
  }
  return ok();
}

}  // namespace

Step merge_pin_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  const std::string op = read_sub_op(payload);
  if (op == "reorder_pins") return reorder_pins(conn, payload, stamp);
  auto pin_id = text_at(payload, "pin_id");
  if (!pin_id) return O::Malformed;
  const nlohmann::json* f = read_fields(payload);
  if (!f) return O::Malformed;
  const std::string now = time::now_rfc3339();
  const std::string& id = *pin_id;

  if (op == "create_pin" || op == "backfill_create_pin") return create_pin(conn, id, *f, stamp, now);
  if (op == "update_pin_scope") {
    auto trail = live_trail(conn, text_at(*f, "lineage_id"));
    if (!trail) return fail(trail.error());
    return judge(conn,
                 run(conn,
                     "UPDATE shared_objects SET lineage_id = ?1, updated_at = ?2, hlc_scope = ?3, applied_hlc_ts = "
                     "MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND hlc_scope < ?3",
                     {*trail, now, stamp, id}),
                 "shared_objects", id, stamp);
  }
  if (op == "update_pin_status") {
    auto status = text_at(*f, "status");
    if (!status) return O::Malformed;
    auto step = judge(conn,
                      run(conn,
                          "UPDATE shared_objects SET status = ?1, updated_at = ?2, hlc_status = ?3, applied_hlc_ts = "
                          "MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND hlc_status < ?3",
                          {*status, now, stamp, id}),
                      "shared_objects", id, stamp);
    // A pin taken from a deleted page: its status and page follow from the deletion and all of
    // its status changes together, whichever of them arrived last.
    if (step && *step != O::Malformed) {
      if (auto r = settle_pins(conn, {id}); !r) return fail(r.error());
    }
    return step;
  }
  if (op == "update_pin_content") {
    // Content and title carry a stamp each. A title sent as null clears the title, as the sending
    // device's command did; a payload without "title" leaves it as it is.
    auto content = text_at(*f, "content");
    const auto title_at = f->find("title");
    const bool title_sent = title_at != f->end() && (title_at->is_string() || title_at->is_null());
    auto n = run(conn,
                 "UPDATE shared_objects SET "
                 "content = CASE WHEN ?1 IS NOT NULL AND hlc_content < ?5 THEN ?1 ELSE content END, "
                 "hlc_content = CASE WHEN ?1 IS NOT NULL AND hlc_content < ?5 THEN ?5 ELSE hlc_content END, "
                 "title = CASE WHEN ?2 = 1 AND hlc_title < ?5 THEN ?3 ELSE title END, "
                 "hlc_title = CASE WHEN ?2 = 1 AND hlc_title < ?5 THEN ?5 ELSE hlc_title END, "
                 "updated_at = ?4, applied_hlc_ts = MAX(applied_hlc_ts, ?5) "
                 "WHERE id = ?6 AND ((?1 IS NOT NULL AND hlc_content < ?5) OR (?2 = 1 AND hlc_title < ?5))",
                 {content, title_sent ? 1 : 0, text_at(*f, "title"), now, stamp, id});
    if (n && *n > 0 && content) rearm_swept_attachments(conn, *content);
    return judge(conn, n, "shared_objects", id, stamp);
  }
  if (op == "update_pin_auto_insert") {
    auto on = bool_at(*f, "auto_insert");
    if (!on) return O::Malformed;
    return judge(conn,
                 run(conn,
                     "UPDATE shared_objects SET auto_insert = ?1, updated_at = ?2, hlc_auto_insert = ?3, "
                     "applied_hlc_ts = MAX(applied_hlc_ts, ?3) WHERE id = ?4 AND hlc_auto_insert < ?3",
                     {*on ? 1 : 0, now, stamp, id}),
                 "shared_objects", id, stamp);
  }
  return O::UnknownSubOp;
}

Step merge_lineage_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  const std::string op = read_sub_op(payload);
  auto lineage_id = text_at(payload, "lineage_id");
  if (!lineage_id) return O::Malformed;
  const nlohmann::json* f = read_fields(payload);
  if (!f) return O::Malformed;
  const std::string now = time::now_rfc3339();
  const std::string& id = *lineage_id;

  if (op == "create_lineage" || op == "backfill_create_lineage") {
    auto name = text_at(*f, "name");
    if (!name) return O::Malformed;
    if (create_refused_by_tombstone(conn, kLineageTombstones, id, stamp)) {
      // The removal arrived before this creation, so it lifted none of the trail's children, and
      // those that arrived since found no parent to be lifted to: they move up now, as where the
      // creation came first.
      if (auto r = relift_children(conn, id); !r) return fail(r.error());
      return O::Skipped;
    }
    auto exists = query_opt(conn, "SELECT id FROM lineages WHERE id = ?", {id}, [](const db::Row& r) { return r.text(0); });
    if (!exists) return fail(exists.error());
    if (*exists) return O::Applied;
    // A name another trail holds here would make the insert ignored, and every later operation
    // naming this trail would fail its foreign key for good: the clash is settled first.
    auto free_name = claim_trail_name(conn, *name, id, stamp, "created as");
    if (!free_name) return fail(free_name.error());
    auto parent = live_parent_trail(conn, text_at(*f, "parent_id"));
    if (!parent) return fail(parent.error());
    // A removed parent that leads back to this trail lifts it to no parent, as the removal does
    // (lift_child_trails); a parent named as the trail itself is taken as received.
    if (*parent == id && text_at(*f, "parent_id") != id) parent->reset();
    auto n = run(conn,
                 "INSERT OR IGNORE INTO lineages (id, name, created_at, mode, parent_id, applied_hlc_ts, hlc_created, "
                 "hlc_name, hlc_parent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?6, ?6)",
                 {id, *free_name, now, text_at(*f, "mode").value_or("discrete"), *parent, stamp});
    if (!n) return fail(n.error());
    return O::Applied;
  }
  if (op == "rename_lineage") {
    auto name = text_at(*f, "name");
    if (!name) return O::Malformed;
    // The gate comes before the name clash is settled: a rename that loses changes no trail.
    auto named = query_opt(conn, "SELECT hlc_name FROM lineages WHERE id = ?", {id},
                           [](const db::Row& r) { return r.integer(0); });
    if (!named) return fail(named.error());
    if (!*named || **named >= stamp) return judge(conn, std::int64_t{0}, "lineages", id, stamp);
    auto free_name = claim_trail_name(conn, *name, id, stamp, "renamed to");
    if (!free_name) return fail(free_name.error());
    auto n = run(conn,
                 "UPDATE lineages SET name = ?1, hlc_name = ?2, applied_hlc_ts = MAX(applied_hlc_ts, ?2) WHERE id = ?3 "
                 "AND hlc_name < ?2",
                 {*free_name, stamp, id});
    return judge(conn, n, "lineages", id, stamp);
  }
  if (op == "set_lineage_parent") {
    auto here = query_opt(conn, "SELECT 1 FROM lineages WHERE id = ?", {id}, [](const db::Row& r) { return r.integer(0); });
    if (!here) return fail(here.error());
    if (!*here && create_refused_by_tombstone(conn, kLineageTombstones, id, std::numeric_limits<std::int64_t>::min())) {
      if (auto r = relift_children(conn, id); !r) return fail(r.error());
      return O::Skipped;
    }
    auto parent = live_parent_trail(conn, text_at(*f, "parent_id"));
    if (!parent) return fail(parent.error());
    if (*parent == id && text_at(*f, "parent_id") != id) parent->reset();
    return judge(conn,
                 run(conn,
                     "UPDATE lineages SET parent_id = ?1, hlc_parent = ?2, applied_hlc_ts = MAX(applied_hlc_ts, ?2) "
                     "WHERE id = ?3 AND hlc_parent < ?2",
                     {*parent, stamp, id}),
                 "lineages", id, stamp);
  }
  return O::UnknownSubOp;
}

Step merge_setting_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  if (read_sub_op(payload) != "set") return O::UnknownSubOp;
  auto key = text_at(payload, "key");
  if (!key) return O::Malformed;
  if (is_device_local_setting(*key)) return O::Skipped;
  if (auto value = text_at(payload, "value")) {
    auto n = run(conn,
                 "INSERT INTO settings (key, value, applied_hlc_ts) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                 "value = excluded.value, applied_hlc_ts = excluded.applied_hlc_ts WHERE excluded.applied_hlc_ts > "
                 "settings.applied_hlc_ts",
                 {*key, *value, stamp});
    if (!n) return fail(n.error());
    return *n > 0 ? O::Applied : O::Skipped;
  }
  auto n = run(conn, "DELETE FROM settings WHERE key = ? AND applied_hlc_ts < ?", {*key, stamp});
  if (!n) return fail(n.error());
  if (*n > 0) return O::Applied;
  auto left = read_setting_count(conn, *key);
  return left && *left > 0 ? O::Skipped : O::Applied;
}

Step merge_delete_pin(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto pin_id = text_at(payload, "pin_id");
  if (!pin_id) return O::Malformed;
  // Judged by the creation stamp: a deletion wins over field changes made concurrently elsewhere,
  // as it does on a device that receives those changes after the deletion.
  auto n = run(conn, "DELETE FROM shared_objects WHERE id = ? AND hlc_created < ?", {*pin_id, stamp});
  if (!n) return fail(n.error());
  if (*n > 0) return O::Applied;
  auto left = read_pin_count(conn, *pin_id);
  return left && *left > 0 ? O::Skipped : O::Applied;
}

Step merge_fold_lineage(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto source = text_at(payload, "source_id");
  auto target = text_at(payload, "target_id");
  if (!source || !target) return O::Malformed;
  if (!tombstone_is_newer(conn, "lineages", *source, stamp)) return O::Skipped;
  if (auto r = move_trail_members(conn, target, *source); !r) return fail(r.error());
  if (auto r = lift_child_trails(conn, *source); !r) return fail(r.error());
  auto n = run(conn, "DELETE FROM lineages WHERE id = ?", {*source});
  if (!n) return fail(n.error());
  if (auto r = follow_newest_removal(conn, *source); !r) return fail(r.error());
  return O::Applied;
}

Step merge_delete_lineage(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  auto lineage_id = text_at(payload, "lineage_id");
  if (!lineage_id) return O::Malformed;
  if (!tombstone_is_newer(conn, "lineages", *lineage_id, stamp)) return O::Skipped;
  const auto target = text_at(payload, "target_lineage_id");
  if (auto r = lift_child_trails(conn, *lineage_id); !r) return fail(r.error());
  if (auto r = move_trail_members(conn, target, *lineage_id); !r) return fail(r.error());
  auto n = run(conn, "DELETE FROM lineages WHERE id = ?", {*lineage_id});
  if (!n) return fail(n.error());
  if (auto r = follow_newest_removal(conn, *lineage_id); !r) return fail(r.error());
  return O::Applied;
}

}  // namespace velbrin::sync::merge
