// Test support for the merge: a real database file with the full schema, operations recorded in
// op_log the way the pull pass stores them before merging, and a dump of every shared table to
// prove that a refused or failed merge wrote nothing.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "ids/uuid.h"
#include "logging/log.h"
#include "sync/merge/merge.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::sync::merge::testing {

// Every MergeDb starts from a copy of one migrated file per test process, so a case costs a file
// copy instead of 29 migration scripts.
struct MergeDb {
  test_fixtures::TempDir tmp{"velbrin_merge"};
  std::filesystem::path dir = tmp.path();
  db::Connection conn;

  MergeDb() {
    logging::set_stdout_enabled(false);
    conn = test_fixtures::open_schema_copy(dir / "lodrane.db");
  }
  ~MergeDb() { conn = db::Connection(); }  // closed before the folder goes

  // Stores the operation in op_log as received, then merges it (what the pull pass does).
  MergeResult apply(const std::string& kind, const nlohmann::json& payload) { return apply_text(kind, payload.dump()); }
  MergeResult apply_text(const std::string& kind, const std::string& text) {
    const std::int64_t stamp =
        [&] {
          auto j = nlohmann::json::parse(text, nullptr, false);
          return j.is_object() && j.contains("hlc_ts") && j["hlc_ts"].is_number_integer() ? j["hlc_ts"].get<std::int64_t>()
                                                                                          : 0;
        }();
    // The row's id travels as doc_id beside the payload, as the sender recorded it.
    const std::optional<std::string> doc_id = [&]() -> std::optional<std::string> {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object() || kind == "tombstone") return std::nullopt;
      for (const char* key : {"page_id", "pin_id", "lineage_id"})
        if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
      return std::nullopt;
    }();
    auto r = conn.execute(
        "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, device_id, state, applied_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, 'other-device', 'received', 0, 0)",
        {ids::new_uuid_v4(), kind, doc_id, db::Blob(text.begin(), text.end()), stamp});
    EXPECT_TRUE(r) << r.error().message;
    return apply_remote_op(conn, kind, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  void exec(const std::string& sql, const db::Params& p = {}) {
    auto r = conn.execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The first column of the first row as text ("NULL" for NULL, "<none>" for no row).
  std::string text(const std::string& sql, const db::Params& p = {}) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message;
    if (!st) return "<error>";
    EXPECT_TRUE(st->bind_all(p));
    auto has = st->step();
    EXPECT_TRUE(has) << sql << ": " << has.error().message;
    if (!has || !*has) return "<none>";
    const db::Row row = st->row();
    switch (row.storage_class(0)) {
      case db::StorageClass::Null: return "NULL";
      case db::StorageClass::Integer: return std::to_string(*row.integer(0));
      default: return row.text(0).value_or("<blob>");
    }
  }
  // Every row of the tables a merge may write, as one text.
  std::string snapshot() {
    std::string out;
    for (const char* t : {"pages", "lineages", "shared_objects", "settings", "attachments", "page_refs", "pin_refs",
                          "lines", "session_markers", "pages_fts"}) {
      auto cols = conn.query_map("SELECT name FROM pragma_table_info(?)", {t}, [](const db::Row& r) { return r.text(0); });
      EXPECT_TRUE(cols && !cols->empty()) << t;
      std::string expr;
      for (const auto& c : *cols) expr += (expr.empty() ? "" : " || ',' || ") + std::string("quote(") + c + ")";
      auto rows = conn.query_map("SELECT " + expr + " FROM " + t + " ORDER BY 1", {},
                                 [](const db::Row& r) { return r.text(0); });
      EXPECT_TRUE(rows) << t << ": " << rows.error().message;
      out += std::string(t) + ":";
      for (auto& r : *rows) out += r + ";";
      out += "\n";
    }
    return out;
  }
};

}  // namespace velbrin::sync::merge::testing
