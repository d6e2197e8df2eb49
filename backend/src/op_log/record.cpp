#include "op_log/record.h"

#include <sqlite3.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "db/statement_cache.h"
#include "ids/uuid.h"
#include "json/write.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "op_log/op_kind.h"
#include "op_log/supersede.h"
#include "sync/config/current_epoch.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::op_log {

namespace {

std::string sub_op_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return {};
  auto op = payload.find("op");
  return op != payload.end() && op->is_string() ? op->get<std::string>() : std::string();
}

// The page stamp columns a page operation raises, chosen by its "op". Column names come only
// from this fixed list, never from the payload.
std::vector<std::string_view> page_field_columns(std::string_view kind, const nlohmann::json& payload) {
  const nlohmann::json* op = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("op"); it != payload.end() && it->is_string()) op = &*it;
  }
  const std::string sub = op ? op->get<std::string>() : std::string();
  if (op) {
    if (sub == "save_page_content" || sub == "save_trail_content") return {"hlc_content"};
    if (sub == "update_what_matters_now") return {"hlc_focus"};
    if (sub == "update_what_shifted") return {"hlc_shifted"};
    if (sub == "set_focus_lineage") return {"hlc_lineage"};
    if (sub == "backfill_page_initial_state") {
      std::vector<std::string_view> cols;
      auto fields = payload.find("fields");
      if (fields == payload.end() || !fields->is_object()) return cols;
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMap{{
          {"content_json", "hlc_content"},
          {"what_matters_now", "hlc_focus"},
          {"what_shifted", "hlc_shifted"},
          {"lineage_id", "hlc_lineage"},
      }};
      for (const auto& [field, column] : kMap) {
        auto v = fields->find(field);
        if (v == fields->end() || v->is_null()) continue;
        if (v->is_string() && text::is_blank(v->get_ref<const std::string&>())) continue;
        cols.push_back(column);
      }
      return cols;
    }
  }
  if (kind == kPageYjs) return {"hlc_content"};
  return {};
}

// The pin and trail stamp columns an operation raises, chosen by its "op"; names come only from
// this fixed list. update_pin_content stamps content and title apart, each when the payload
// carries it, so a title change and a content change made on two devices both survive.
std::vector<std::string_view> object_field_columns(std::string_view kind, const nlohmann::json& payload) {
  const std::string sub = sub_op_of(payload);
  if (kind == kPinOp) {
    if (sub == "create_pin" || sub == "backfill_create_pin")
      return {"hlc_created", "hlc_scope", "hlc_status", "hlc_content", "hlc_title", "hlc_auto_insert", "hlc_position"};
    if (sub == "update_pin_scope") return {"hlc_scope"};
    if (sub == "update_pin_status") return {"hlc_status"};
    if (sub == "update_pin_auto_insert") return {"hlc_auto_insert"};
    if (sub == "update_pin_content") {
      std::vector<std::string_view> cols;
      auto fields = payload.find("fields");
      if (fields == payload.end() || !fields->is_object()) return cols;
      if (auto c = fields->find("content"); c != fields->end() && c->is_string()) cols.push_back("hlc_content");
      if (fields->contains("title")) cols.push_back("hlc_title");
      return cols;
    }
    return {};
  }
  if (sub == "create_lineage" || sub == "backfill_create_lineage") return {"hlc_created", "hlc_name", "hlc_parent"};
  if (sub == "rename_lineage") return {"hlc_name"};
  if (sub == "set_lineage_parent") return {"hlc_parent"};
  return {};
}

// One UPDATE raises the row stamp and the named field stamps together.
std::string row_stamp_sql(std::string_view table, const std::vector<std::string_view>& columns) {
  std::string sql = fmt::format("UPDATE {} SET applied_hlc_ts = MAX(applied_hlc_ts, ?1)", table);
  for (std::string_view column : columns) sql += fmt::format(", {0} = MAX({0}, ?1)", column);
  sql += " WHERE id = ?2";
  return sql;
}

// The texts come from fixed column lists, so the connection's statement cache holds them all.
Result<void> raise(const db::Connection& conn, std::string_view sql, std::int64_t stamp, const std::string& key) {
  auto r = db::cached_run(conn, sql, {stamp, key});
  if (!r) return fail(r.error());
  return ok();
}

// A text member of the payload object, for the row's key columns (payload_op, payload_page_id):
// NULL when the payload has none, as the columns hold for a payload read back from the row.
db::Param text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return db::Param(nullptr);
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return db::Param(nullptr);
  return db::Param(it->get<std::string>());
}

// The op_log row, from the connection's statement cache: every recording runs it, and preparing
// it compiles the log's indexes and triggers each time. The payload's "op" and "page_id" go into
// their own columns from the operation in hand, so nothing parses the stored payload again. The
// payload bytes are bound in place (SQLITE_STATIC: `text` outlives the step) instead of through a
// Param, which would copy a document-sized payload twice more, and unbound again before the
// statement goes back.
Result<void> insert_op_row(const db::Connection& conn, const std::string& op_id, const NewOp& op,
                           const std::string& text, std::int64_t stamp, std::int64_t now, std::int64_t epoch) {
  auto st = db::cached_statement(
      conn,
      "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at, epoch, "
      "payload_op, payload_page_id) VALUES (?, ?, ?, ?, ?, ?, 'local_only', ?, ?, ?, ?, ?)",
      {op_id, op.kind, op.doc_id, static_cast<std::int64_t>(op.stream_id), db::Blob{}, stamp, now, now, epoch,
       text_member(op.payload, "op"), text_member(op.payload, "page_id")});
  if (!st) return fail(st.error());
  sqlite3_stmt* raw = (*st)->raw();
  struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() {
      (void)sqlite3_reset(st);
      (void)sqlite3_bind_null(st, 5);
    }
  } unbind{raw};
  db::StatementLease lease(*st);
  // A dump is never empty (the shortest is ""), so data() is never null and the blob never NULL.
  if (sqlite3_bind_blob64(raw, 5, text.data(), text.size(), SQLITE_STATIC) != SQLITE_OK) return fail(conn.last_error());
  auto done = (*st)->step();
  if (!done) return fail(done.error());
  return ok();
}

}  // namespace

Result<void> stamp_applied_hlc(const db::Connection& conn, std::string_view kind, const std::optional<std::string>& doc_id,
                               const nlohmann::json& payload, std::int64_t stamp) {
  if (kind == kPinOp) {
    // A reorder names no row of its own but moves every listed pin: each one's position stamp is
    // raised, or an older reorder from another device arriving later would undo this one here.
    if (sub_op_of(payload) == "reorder_pins") {
      auto ids = payload.find("ids");
      if (ids == payload.end() || !ids->is_array()) return ok();
      for (const auto& id : *ids) {
        if (!id.is_string()) continue;
        if (auto r = raise(conn,
                           "UPDATE shared_objects SET applied_hlc_ts = MAX(applied_hlc_ts, ?1), hlc_position = "
                           "MAX(hlc_position, ?1) WHERE id = ?2",
                           stamp, id.get<std::string>());
            !r)
          return r;
      }
      return ok();
    }
    if (doc_id) return raise(conn, row_stamp_sql("shared_objects", object_field_columns(kind, payload)), stamp, *doc_id);
    return ok();
  }
  if (kind == kLineageOp) {
    if (doc_id) return raise(conn, row_stamp_sql("lineages", object_field_columns(kind, payload)), stamp, *doc_id);
    return ok();
  }
  if (kind == kSettingOp) {
    if (payload.is_object()) {
      if (auto key = payload.find("key"); key != payload.end() && key->is_string())
        return raise(conn, "UPDATE settings SET applied_hlc_ts = MAX(applied_hlc_ts, ?) WHERE key = ?", stamp,
                     key->get<std::string>());
    }
    return ok();
  }
  if (kind == kPageBlob || kind == kPageYjs) {
    if (!doc_id) return ok();
    // One UPDATE raises applied_hlc_ts and the field stamps together. Every UPDATE of a page row
    // reads and rebuilds the whole row, document included, so one statement per stamp column
    // would cost a document-sized read and rewrite each; the end state is the same.
    return raise(conn, row_stamp_sql("pages", page_field_columns(kind, payload)), stamp, *doc_id);
  }
  return ok();
}

Result<AppliedOp> OpLogEngine::apply(const db::Connection& conn, NewOp op) {
  // The clock row, the operation and the row stamps land together or not at all. Inside a caller's
  // transaction they already do; on an autocommit connection a savepoint makes them one commit,
  // which also saves two of the three fsyncs a recording would otherwise cost.
  if (!sqlite3_get_autocommit(conn.raw())) return apply_in_transaction(conn, std::move(op));
  Result<AppliedOp> out = fail("op_log apply did not run");
  auto r = db::with_savepoint(conn, "op_log_apply", [&]() -> Result<void> {
    out = apply_in_transaction(conn, std::move(op));
    if (!out) return fail(out.error());
    return ok();
  });
  if (!r) return fail(r.error());
  return out;
}

Result<AppliedOp> OpLogEngine::apply_in_transaction(const db::Connection& conn, NewOp op) {
  auto pair = tick(conn, time::now_ms());
  if (!pair) return fail(pair.error());
  std::string op_id = ids::new_uuid_v4();
  const std::int64_t stamp = hlc::pack(*pair);

  // An earlier unsent save of the same field goes (or, for a living document, is folded into this
  // one) in the same transaction. When that fails the save is still recorded: the earlier row only
  // stays to be sent, and the failure is one warning.
  if (auto taken = supersede::take_over(conn, op); !taken) {
    logging::logger("velbrin_lib::op_log")
        ->warn("op_log supersession skipped (kind={}, doc_id={}): {}", op.kind, debug_optional(op.doc_id),
               taken.error().message);
  }

  // The payload was handed over with the operation, so it is stamped where it stands rather than
  // copied: a page operation carries its whole document, and every copy of it costs as much as
  // the rest of the recording. The row stamps below read only "op", "fields" and "key".
  if (op.payload.is_object()) op.payload["hlc_ts"] = stamp;
  const std::string text = json::dump_compact_sorted(op.payload);

  const std::int64_t now = time::now_ms();
  const std::int64_t epoch = sync::config::current_epoch(conn).value_or(0);
  if (auto ins = insert_op_row(conn, op_id, op, text, stamp, now, epoch); !ins) return fail(ins.error());
  if (op.stamp_row) {
    if (auto s = stamp_applied_hlc(conn, op.kind, op.doc_id, op.payload, stamp); !s) return fail(s.error());
  }
  return AppliedOp{std::move(op_id), pair->physical_ms, pair->logical};
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

bool apply_silently(OpLogEngine& engine, const db::Connection& conn, NewOp op) {
  std::string kind = op.kind;
  std::optional<std::string> doc_id = op.doc_id;
  auto r = engine.apply(conn, std::move(op));
  if (r) return true;
  logging::logger("velbrin_lib::op_log")
      ->warn("op_log apply failed silently (kind={}, doc_id={}): {}", kind, debug_optional(doc_id), r.error().message);
  return false;
}

Result<void> apply_attachment_op(OpLogEngine& engine, const db::Connection& conn, std::string_view blob_hash,
                                 const attachments::AttachmentBlobPayload& payload) {
  auto value = attachments::serialize_attachment_blob_payload(payload);
  if (!value) return fail(fmt::format("attachment_blob payload serialize failed: {}", value.error().message));
  if (auto k = check_op_kind(kAttachmentBlob); !k)
    return fail(fmt::format("attachment_blob OpKind invalid: {}", k.error().message));
  auto r = engine.apply(conn, NewOp{std::string(kAttachmentBlob), std::string(blob_hash), std::move(*value), 1});
  if (!r) return fail(fmt::format("attachment_blob op_log apply failed: {}", r.error().message));
  return ok();
}

Result<void> apply_attachment_op(OpLogEngine& engine, const db::Connection& conn,
                                 const attachments::AttachmentBlobPayload& payload) {
  return apply_attachment_op(engine, conn, payload.blob_hash, payload);
}

}  // namespace velbrin::op_log
