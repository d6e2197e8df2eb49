// libFuzzer target for the merge of operations received from other devices.
//
// Input: up to 8 operations, one a line. A line's first byte picks the operation kind (modulo 8:
// the seven kinds the merge knows and one it does not), the rest is the payload. The operations
// run, one after the other, on an in-memory database with the full schema that already holds a
// page, a trail, a pin, a setting and an attachment, each stored in op_log first the way the pull
// pass stores it. The whole input runs inside one transaction that is rolled back afterwards, so
// every input starts from the same rows.
//
// Beyond "no crash": an operation that is refused (held for replay, an unknown kind or
// sub-operation, a database error) leaves every table it may write exactly as it was, and after
// every operation the foreign keys hold, the full-text index agrees with itself, and the
// connection has no savepoint of the merge left open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/open.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "sync/merge/merge.h"

namespace merge = velbrin::sync::merge;
namespace db = velbrin::db;

namespace {

constexpr std::string_view kKinds[] = {"pin_op",     "page_yjs",   "page_blob",       "tombstone",
                                       "setting_op", "lineage_op", "attachment_blob", "pin_opx"};
constexpr std::size_t kMaxOps = 8;

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_merge: %s %s\n", what, detail.c_str());
  std::abort();
}

void must(const velbrin::Result<void>& r, const char* what) {
  if (!r) fault(what, r.error().message);
}

// Stores the operation in op_log as received (the tombstone gates read it there), as the pull
// pass does before it merges.
void record(const db::Connection& conn, std::string_view kind, std::string_view payload) {
  static int n = 0;
  auto r = conn.execute(
      "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, device_id, state, applied_at, created_at) "
      "VALUES (?, ?, CASE WHEN json_valid(?3) AND ?2 <> 'tombstone' THEN coalesce(json_extract(?3, '$.page_id'), "
      "json_extract(?3, '$.pin_id'), json_extract(?3, '$.lineage_id')) END, ?3, CASE WHEN json_valid(?3) AND "
      "json_type(?3, '$.hlc_ts') = 'integer' THEN json_extract(?3, '$.hlc_ts') ELSE 0 END, 'other-device', "
      "'received', 0, 0)",
      {"fuzz-op-" + std::to_string(++n), std::string(kind), std::string(payload)});
  if (!r) fault("op_log insert failed:", r.error().message);
}

merge::MergeResult apply(db::Connection& conn, std::string_view kind, std::string_view payload) {
  record(conn, kind, payload);
  return merge::apply_remote_op(conn, kind,
                                std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Every row of the tables a merge may write, as one text.
std::string snapshot(const db::Connection& conn) {
  static const std::vector<std::string> queries = [&] {
    std::vector<std::string> out;
    for (const char* t : {"pages", "lineages", "shared_objects", "settings", "attachments", "page_refs", "pin_refs",
                          "lines", "session_markers", "pages_fts"}) {
      auto cols = conn.query_map("SELECT name FROM pragma_table_info(?)", {t}, [](const db::Row& r) { return r.text(0); });
      if (!cols || cols->empty()) fault("no columns in", t);
      std::string expr;
      for (const auto& c : *cols) expr += (expr.empty() ? "" : " || ',' || ") + std::string("quote(\"") + c + "\")";
      out.push_back("SELECT '" + std::string(t) + ":' || " + expr + " FROM " + t + " ORDER BY 1");
    }
    return out;
  }();
  std::string out;
  for (const auto& q : queries) {
    auto rows = conn.query_map(q, {}, [](const db::Row& r) { return r.text(0); });
    if (!rows) fault("snapshot failed:", rows.error().message);
    for (auto& r : *rows) out += r + "\n";
  }
  return out;
}

void check_integrity(const db::Connection& conn) {
  auto fk = conn.query_map("PRAGMA foreign_key_check", {}, [](const db::Row& r) { return r.text(0); });
  if (!fk) fault("foreign_key_check failed:", fk.error().message);
  if (!fk->empty()) fault("foreign key broken in", (*fk)[0]);
  if (auto r = conn.execute("INSERT INTO pages_fts(pages_fts) VALUES('integrity-check')"); !r)
    fault("full-text index broken:", r.error().message);
  // A savepoint of the merge still open would make this name resolve.
  if (conn.execute_batch("RELEASE velbrin_merge_op")) fault("the merge left its savepoint open");
}

db::Connection& seeded() {
  static db::Connection conn = [] {
    velbrin::logging::set_stdout_enabled(false);
    auto c = db::open_in_memory_with_schema();
    if (!c) fault("schema failed:", c.error().message);
    const std::string h(64, 'a');
    const std::pair<std::string_view, std::string> rows[] = {
        {"page_blob", R"({"op":"create_new_page","page_id":"p1","fields":{"date":"2026-03-01","page_number":1},"hlc_ts":10})"},
        {"page_blob", R"({"op":"save_page_content","page_id":"p1","fields":{"content_json":"{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"kept\"}]}]}"},"hlc_ts":11})"},
        {"lineage_op", R"({"op":"create_lineage","lineage_id":"t1","fields":{"name":"Work"},"hlc_ts":10})"},
        {"pin_op", R"({"op":"create_pin","pin_id":"a","fields":{"object_type":"note","content":"c","source_page_id":"p1"},"hlc_ts":10})"},
        {"setting_op", R"({"op":"set","key":"theme","value":"dark","hlc_ts":10})"},
        {"attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + h + R"(","size_bytes":3,"chunks_b64":[],"object_key":")" +
                                std::string(64, 'b') + R"(","object_epoch":1,"hlc_ts":10})"},
    };
    for (const auto& [kind, payload] : rows) {
      auto r = apply(*c, kind, payload);
      if (!r || *r != merge::MergeOutcome::Applied) fault("seed operation refused:", payload);
    }
    return std::move(*c);
  }();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  db::Connection& conn = seeded();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  must(conn.execute_batch("BEGIN"), "BEGIN failed:");
  for (std::size_t n = 0; n < kMaxOps && !input.empty(); ++n) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::string_view kind = kKinds[static_cast<std::uint8_t>(line[0]) % std::size(kKinds)];
    const std::string_view payload = line.substr(1);
    const std::string before = snapshot(conn);
    auto r = apply(conn, kind, payload);
    const bool refused = !r || *r == merge::MergeOutcome::Malformed || *r == merge::MergeOutcome::UnknownKind ||
                         *r == merge::MergeOutcome::UnknownSubOp;
    if (r && static_cast<int>(*r) > 4) fault("outcome out of range");
    if (refused && snapshot(conn) != before) fault("a refused operation changed the tables:", std::string(payload));
    if (sqlite3_get_autocommit(conn.raw())) fault("the merge ended the caller's transaction");
    check_integrity(conn);
  }
  must(conn.execute_batch("ROLLBACK"), "ROLLBACK failed:");
  return 0;
}
