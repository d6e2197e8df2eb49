/*
 * Writes a decoded snapshot into a database that holds nothing but blank placeholder pages, in one
 * transaction. The placeholders go first, then the tables are filled, then attachments, then the
 * derived rows of the pages that were really inserted. With an engine, its clock is brought
 * forward before tombstones for the removed placeholders are recorded. The pull cursor is set
 * last, and a failure on the way rolls the database back.
 */
#include <fmt/format.h>

#include <set>

#include "commands/page_content.h"
#include "commands/pin_refs.h"
#include "encoding/hex.h"
#include "search/index.h"
#include "sync/snapshot/snapshot.h"
#include "time/time.h"

namespace velbrin::sync::snapshot {

namespace {

// The order of writing: parents before the rows that refer to them.
constexpr std::string_view kApplyOrder[] = {"lineages", "pages", "shared_objects", "settings"};

// A marker that says this device's search rows were rebuilt; it belongs to the device that wrote it.
constexpr std::string_view kReindexMarker = "fts_reindex_v2_block_titles";

bool skip_setting(const nlohmann::json& row) {
  auto key = row.find("key");
  // A row without a text key is not skipped; it goes on to the insert like the others.
  if (key == row.end() || !key->is_string()) return false;
  const auto k = key->get<std::string>();
  return wire::is_device_local_setting(k) || k == kReindexMarker;
}

bool is_stamp_column(std::string_view name) { return name == "applied_hlc_ts" || name.starts_with("hlc_"); }

Result<std::vector<std::string>> local_columns(const db::Connection& conn, std::string_view table) {
  return conn.query_map(fmt::format("PRAGMA table_info({})", table), {},
                        [](const db::Row& r) -> Result<std::string> { return r.text("name"); });
}

Result<void> insert_rows(const db::Connection& conn, std::string_view table, const std::vector<nlohmann::json>& rows,
                         Applied& out, std::vector<std::string>& page_ids) {
  auto columns = local_columns(conn, table);
  if (!columns) return fail(columns.error());
  for (const auto& row : rows) {
    if (table == "settings" && skip_setting(row)) continue;
    // Column names come from the local table, never from the snapshot; values are bound.
    std::string names, marks;
    db::Params params;
    std::int64_t stamp = 0;
    for (const auto& col : *columns) {
      auto it = row.find(col);
      // A local column the row lacks is left out of the statement and takes its default, and a
      // snapshot member without a local column is never looked at. With local columns id, title,
      // body and a row holding id, title, extra, the statement names only id and title, so
      // differing schemas still share what they have in common.
      if (it == row.end()) continue;
      if (!names.empty()) {
        names += ",";
        marks += ",";
      }
      names += col;
      marks += "?";
      params.emplace_back(wire::snapshot_column_value(*it));
      if (is_stamp_column(col) && it->is_number_integer() && !it->is_number_unsigned())
        stamp = std::max(stamp, it->get<std::int64_t>());
    }
    // The row shares no column with the table, and an INSERT with an empty column list is a syntax
    // error in SQLite.
    if (names.empty()) continue;
    // OR IGNORE passes over a row that breaks a uniqueness, NOT NULL or CHECK rule and reports 0
    // changes, so a row already here wins over the snapshot's.
    auto n = conn.execute(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table, names, marks), params);
    if (!n) return fail(n.error());
    // An ignored row changed nothing, so it adds neither to the count nor to the stamp, and its
    // page gets no derived rows.
    if (*n > 0) {
      out.rows += static_cast<std::uint64_t>(*n);
      out.max_stamp = std::max(out.max_stamp, stamp);
      if (table == "pages")
        if (auto id = row.find("id"); id != row.end() && id->is_string()) page_ids.push_back(id->get<std::string>());
    }
  }
  return ok();
}

// A missing member, a null and a value of another type all give nullopt.
std::optional<std::string> text_member(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Attachments travel with their shareable columns only; here they are known but not yet fetched.
Result<void> insert_attachments(const db::Connection& conn, const std::vector<nlohmann::json>& rows, Applied& out) {
  const std::string now = time::now_rfc3339();
  for (const auto& row : rows) {
    auto hash = text_member(row, "blob_hash");
    auto filename = text_member(row, "filename");
    auto size = row.find("size_bytes");
    // A row with a missing or malformed hash, name or size is passed over; it does not fail the
    // whole snapshot.
    if (!hash || !encoding::is_lower_hex64(*hash) || !filename || size == row.end() || !size->is_number_integer() ||
        size->get<std::int64_t>() < 0)
      continue;
    auto key = text_member(row, "object_key");
    // Without a text key the row is still inserted, with NULL for it; a key that is not 64
    // lower-case hex digits drops the row. An epoch is kept only together with a key.
    if (key && !encoding::is_lower_hex64(*key)) continue;
    std::optional<std::int64_t> epoch;
    if (auto e = row.find("object_epoch"); key && e != row.end() && e->is_number_integer()) epoch = e->get<std::int64_t>();
    auto n = conn.execute(
        "INSERT OR IGNORE INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, "
        "last_seen_at, object_key, object_epoch) VALUES (?1, ?2, ?3, ?4, 1, 0, ?5, ?5, ?6, ?7)",
        {*hash, *filename, text_member(row, "mime_type"), size->get<std::int64_t>(), now, key, epoch});
    if (!n) return fail(n.error());
    out.rows += static_cast<std::uint64_t>(*n);
  }
  return ok();
}

// The derived rows of an inserted page: its search row, its page and pin references.
Result<void> derive_page_rows(const db::Connection& conn, const std::string& page_id) {
  search::reindex_page(conn, page_id);
  auto content = conn.query_row("SELECT content_json FROM pages WHERE id = ?", {page_id},
                                [](const db::Row& r) { return r.opt_text(0); });
  if (!content) return fail(content.error());
  // A page with NULL content has no references to derive, so its search row is enough.
  if (!*content) return ok();
  if (auto r = commands::refresh_page_refs(conn, page_id, **content); !r) return fail(r.error());
  if (auto r = commands::refresh_pin_refs(conn, page_id, **content); !r) return fail(r.error());
  return ok();
}

Result<Applied> apply_in_transaction(const db::Connection& conn, const wire::Snapshot& snap,
                                     op_log::OpLogEngine* engine) {
  // Done inside the transaction, so the placeholders come back if a later step fails.
  auto cleared = clear_blank_placeholders_noting_known(conn);
  if (!cleared) return fail(cleared.error());
  // Foreign keys are then checked at COMMIT, which lets a row refer to one inserted after it.
  // SQLite drops this setting at the end of each transaction, so it has to be set after BEGIN.
  if (auto r = conn.execute_batch("PRAGMA defer_foreign_keys = ON;"); !r) return fail(r.error());
  Applied out;
  std::vector<std::string> page_ids;
  for (auto table : kApplyOrder) {
    auto it = snap.tables.find(std::string(table));
    if (it == snap.tables.end()) continue;
    if (auto r = insert_rows(conn, table, it->second, out, page_ids); !r) return fail(r.error());
  }
  if (auto it = snap.tables.find(std::string(wire::kSnapshotAttachmentsTable)); it != snap.tables.end())
    if (auto r = insert_attachments(conn, it->second, out); !r) return fail(r.error());
  for (const auto& id : page_ids)
    if (auto r = derive_page_rows(conn, id); !r) return fail(r.error());
  if (engine) {
    // The clock first, so the tombstones below are newer than everything the snapshot holds.
    if (out.max_stamp > 0)
      if (auto o = engine->observe(conn, out.max_stamp, time::now_ms()); !o) return fail(o.error());
    // This has to follow the inserts: ids whose page is present are passed over, so a placeholder
    // that the snapshot itself brought back gets no tombstone.
    if (auto r = record_placeholder_removals(conn, *engine, cleared->known_elsewhere); !r) return fail(r.error());
  }
  // A new row starts with sync off, while an existing one changes only its cursor and keeps its
  // enrolment and enabled value. In the same transaction, the cursor cannot move without the rows
  // it stands for.
  if (auto r = conn.execute(
          "INSERT INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, ?1, 0)\n"
          "         ON CONFLICT(id) DO UPDATE SET last_seen_user_seq = excluded.last_seen_user_seq",
          {snap.user_seq});
      !r)
    return fail(r.error());
  return out;
}

}  // namespace

Result<Applied> apply(db::Connection& conn, const wire::Snapshot& snap, op_log::OpLogEngine* engine) {
  auto holding = blank_placeholder_pages(conn);
  if (!holding) return fail(holding.error());
  // An empty list of pages passes, as a database without pages has nothing to lose; only the
  // missing list, which means writing was found, is refused.
  if (!*holding) return fail("snapshot refused: this device already holds writing; ops merge, snapshots do not");
  if (auto b = conn.execute_batch("BEGIN DEFERRED"); !b) return fail(b.error());
  auto out = apply_in_transaction(conn, snap, engine);
  if (out) {
    // A COMMIT can fail on a deferred foreign key and leave the transaction open, so its error
    // takes the same way to ROLLBACK.
    if (auto c = conn.execute_batch("COMMIT"); !c) out = fail(c.error());
  }
  if (!out) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(out.error());
  }
  return out;
}

}  // namespace velbrin::sync::snapshot
