#include "op_log/supersede.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statement_cache.h"
#include "encoding/base64.h"
#include "op_log/op_kind.h"
#include "sync/yjs/apply_update.h"

namespace velbrin::op_log::supersede {

namespace {

// The unsent, unsealed rows of one document, kind and sub-operation, oldest first, through
// idx_op_log_unsent_field (its columns and WHERE terms as written there). payload_op is NULL for a
// payload that is not JSON, so such a row is never taken.
constexpr std::string_view kUnsent =
    "SELECT op_id, hlc_ts, CAST(payload_blob AS TEXT) FROM op_log "
    "WHERE doc_id = ?1 AND op_kind = ?2 AND payload_op = ?3 AND state = 'local_only' AND ciphertext IS NULL "
    "ORDER BY hlc_ts, op_id";

// The page saves go in one statement that reads each row once (a trail save only within its
// trail, ?3 = 1 and ?4 the trail); it answers their ids.
constexpr std::string_view kDropPageSaves =
    "DELETE FROM op_log "
    "WHERE doc_id = ?1 AND op_kind = 'page_blob' AND payload_op = ?2 AND state = 'local_only' AND ciphertext IS NULL "
    "AND (?3 = 0 OR json_extract(CAST(payload_blob AS TEXT), '$.fields.lineage_id') IS ?4) RETURNING op_id";

// Deletes one row only while it is still unsent and unsealed.
constexpr std::string_view kDrop = "DELETE FROM op_log WHERE op_id = ?1 AND state = 'local_only' AND ciphertext IS NULL";

// The newest tombstone naming the page (idx_op_log_tombstone_page).
constexpr std::string_view kNewestPageTombstone =
    "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT)) "
    "AND json_extract(CAST(payload_blob AS TEXT), '$.page_id') = ?1";

std::string sub_op(const NewOp& op) {
  if (!op.payload.is_object()) return {};
  auto it = op.payload.find("op");
  return it != op.payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* fields_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("fields");
  return it != payload.end() && it->is_object() ? &*it : nullptr;
}

// The pin fields an update_pin_content save stamps: content (when a text) and title (when present).
struct PinFields {
  bool content = false;
  bool title = false;
};
PinFields pin_fields(const nlohmann::json& payload) {
  PinFields f;
  if (const auto* fields = fields_of(payload)) {
    if (auto c = fields->find("content"); c != fields->end() && c->is_string()) f.content = true;
    f.title = fields->contains("title");
  }
  return f;
}

std::optional<std::string> trail_of(const nlohmann::json& payload) {
  const auto* fields = fields_of(payload);
  if (!fields) return std::nullopt;
  auto it = fields->find("lineage_id");
  if (it == fields->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Earlier {
  std::string op_id;
  std::int64_t hlc_ts = 0;
  std::string payload;
};

Result<std::vector<Earlier>> unsent(const db::Connection& conn, const NewOp& op, const std::string& sub) {
  std::vector<Earlier> out;
  auto walked = db::cached_for_each_row(conn, kUnsent, {*op.doc_id, op.kind, sub}, [&](const db::Row& r) -> Result<void> {
    auto id = r.text(0);
    auto stamp = r.integer(1);
    auto text = r.text(2);
    if (!id) return fail(id.error());
    if (!stamp) return fail(stamp.error());
    if (!text) return fail(text.error());
    out.push_back({std::move(*id), *stamp, std::move(*text)});
    return ok();
  });
  if (!walked) return fail(walked.error());
  return out;
}

// A row the upload pass parked (it could not be sealed) takes its mark with it; the newer save is
// parked in its turn if it cannot be sealed either.
constexpr std::string_view kDropParkMark = "DELETE FROM op_log_meta WHERE key = 'upload_parked:' || ?1";

Result<void> drop_park_marks(const db::Connection& conn, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto m = db::cached_run(conn, kDropParkMark, {id}); !m) return fail(m.error());
  return ok();
}

Result<std::int64_t> drop(const db::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<std::string> gone;
  for (const auto& id : ids) {
    auto r = db::cached_run(conn, kDrop, {id});
    if (!r) return fail(r.error());
    if (*r > 0) gone.push_back(id);
  }
  if (auto m = drop_park_marks(conn, gone); !m) return fail(m.error());
  return static_cast<std::int64_t>(gone.size());
}

// The page_yjs case: the earlier unsent updates newer than the page's newest tombstone, folded in
// stamp order, then the new update folded over them; the new payload carries the fold.
Result<std::int64_t> fold_yjs(const db::Connection& conn, NewOp& op, const std::string& sub) {
  auto* fields = op.payload.is_object() && op.payload.contains("fields") && op.payload["fields"].is_object()
                     ? &op.payload["fields"]
                     : nullptr;
  if (!fields) return std::int64_t{0};
  auto own = fields->find("update");
  if (own == fields->end() || !own->is_string()) return std::int64_t{0};
  auto rows = unsent(conn, op, sub);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::int64_t{0};
  auto tomb = db::cached_query_opt(conn, kNewestPageTombstone, {*op.doc_id}, [](const db::Row& r) {
    return r.opt_integer(0);
  });
  if (!tomb) return fail(tomb.error());
  const std::int64_t since = *tomb && **tomb ? ***tomb : INT64_MIN;

  std::vector<std::uint8_t> acc;
  std::vector<std::string> folded;
  for (const auto& e : *rows) {
    if (e.hlc_ts <= since) continue;
    const auto doc = nlohmann::json::parse(e.payload, nullptr, false);
    const auto* f = fields_of(doc);
    if (!f) continue;
    auto u = f->find("update");
    if (u == f->end() || !u->is_string()) continue;
    auto bytes = encoding::base64_decode_strict(u->get_ref<const std::string&>());
    if (!bytes) continue;  // an update that cannot be read is kept as it is
    auto next = sync::yjs::fold_updates(acc, *bytes);
    if (!next) continue;
    acc = std::move(*next);
    folded.push_back(e.op_id);
  }
  if (folded.empty()) return std::int64_t{0};
  auto mine = encoding::base64_decode_strict(own->get_ref<const std::string&>());
  if (!mine) return std::int64_t{0};
  auto all = sync::yjs::fold_updates(acc, *mine);
  if (!all) return std::int64_t{0};
  auto n = drop(conn, folded);
  if (!n) return fail(n.error());
  (*fields)["update"] = encoding::base64_encode(*all);
  return *n;
}

}  // namespace

bool applies_to(const NewOp& op) {
  if (!op.doc_id) return false;
  const std::string sub = sub_op(op);
  if (op.kind == kPageBlob)
    return sub == "save_page_content" || sub == "save_trail_content" || sub == "update_what_matters_now" ||
           sub == "update_what_shifted";
  if (op.kind == kPinOp) return sub == "update_pin_content";
  if (op.kind == kPageYjs) return sub == "yjs_update";
  return false;
}

Result<std::int64_t> take_over(const db::Connection& conn, NewOp& op) {
  if (!applies_to(op)) return std::int64_t{0};
  const std::string sub = sub_op(op);
  if (op.kind == kPageYjs) return fold_yjs(conn, op, sub);

  if (op.kind == kPinOp) {
    auto rows = unsent(conn, op, sub);
    if (!rows) return fail(rows.error());
    const PinFields mine = pin_fields(op.payload);
    std::vector<std::string> ids;
    for (const auto& e : *rows) {
      const PinFields theirs = pin_fields(nlohmann::json::parse(e.payload, nullptr, false));
      if ((theirs.content && !mine.content) || (theirs.title && !mine.title)) continue;
      if (!theirs.content && !theirs.title) continue;
      ids.push_back(e.op_id);
    }
    return drop(conn, ids);
  }
  // A page save's document can be large: the rows it replaces are deleted without being read
  // into the program.
  const bool trail = sub == "save_trail_content";
  const auto my_trail = trail_of(op.payload);
  std::vector<std::string> gone;
  auto walked = db::cached_for_each_row(
      conn, kDropPageSaves,
      {*op.doc_id, sub, trail ? 1 : 0, my_trail ? db::Param(*my_trail) : db::Param(nullptr)},
      [&](const db::Row& r) -> Result<void> {
        auto id = r.text(0);
        if (!id) return fail(id.error());
        gone.push_back(std::move(*id));
        return ok();
      });
  if (!walked) return fail(walked.error());
  if (auto m = drop_park_marks(conn, gone); !m) return fail(m.error());
  return static_cast<std::int64_t>(gone.size());
}

}  // namespace velbrin::op_log::supersede
