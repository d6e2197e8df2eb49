// Hostile payloads: whatever a peer sends, the merge answers 3 (held, replayed) or a MergeError,
// never crashes, and leaves every table exactly as it was.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/merge/test_support.h"

namespace velbrin::sync::merge {
namespace {

using testing::MergeDb;

// The payload is raw text, not a JSON value, so a case can hold what a parsed value cannot: a
// cut-off object, a repeated key, a stray byte. The name only labels failures.
struct Hostile {
  std::string name;
  std::string kind;
  std::string payload;
};

// One page, trail, pin, setting and attachment for the hostile operations to aim at.
void seed(MergeDb& db) {
  // Order matters: page p1 exists before its content is saved and before the pin that names it as
  // source_page_id. The stamps, 10 and 11, stay below the 99 of the hostile operations, so an
  // operation aimed at a seeded row is not turned away merely for being older.
  for (const auto& [kind, payload] : std::vector<std::pair<std::string, std::string>>{
           {"page_blob", R"({"op":"create_new_page","page_id":"p1","fields":{"date":"2026-03-01","page_number":1},"hlc_ts":10})"},
           {"page_blob", R"({"op":"save_page_content","page_id":"p1","fields":{"content_json":"{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"kept\"}]}]}"},"hlc_ts":11})"},
           {"lineage_op", R"({"op":"create_lineage","lineage_id":"t1","fields":{"name":"Work"},"hlc_ts":10})"},
           {"pin_op", R"({"op":"create_pin","pin_id":"a","fields":{"object_type":"note","content":"c","source_page_id":"p1"},"hlc_ts":10})"},
           {"setting_op", R"({"op":"set","key":"theme","value":"dark","hlc_ts":10})"},
           {"attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'a') +
                                   R"(","size_bytes":3,"chunks_b64":[],"object_key":")" + std::string(64, 'b') +
                                   R"(","object_epoch":1,"hlc_ts":10})"},
       }) {
    auto r = db.apply(kind, nlohmann::json::parse(payload));
    // ASSERT_TRUE returns from the enclosing function, so seed has to stay void. A failure here
    // ends seed alone; the calling test is marked failed but runs on.
    ASSERT_TRUE(r && *r == MergeOutcome::Applied) << payload;
  }
}

// The brackets balance, so nested(3) is [[[]]] and nested(20000) is 40000 characters of valid
// JSON: that case tries depth, not broken syntax.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MergeHostile, RefusedWithoutAWrite) {
  // Same value as the blob_hash in seed, so a case using it as its hash aims at the stored
  // attachment, and h.substr(1) is 63 characters, one short.
  const std::string h(64, 'a');
  // Some cases hinge on a detail. The repeated page_id ends on p1, a seeded page, so a parser
  // keeping the last value would delete it. 18446744073709551615 is 2^64 - 1, an integer to the
  // JSON parser but above the signed 64-bit maximum. The \xff sits in an ordinary literal because
  // a raw one would keep the backslash as text. Four unpadded base64 characters carry three bytes,
  // more than a size_bytes of 1.
  const std::vector<Hostile> cases = {
      {"not JSON", "page_blob", "{\"op\":"},
      {"trailing garbage", "setting_op", R"({"op":"set","key":"theme","value":"x","hlc_ts":99} x)"},
      {"invalid UTF-8", "setting_op", "{\"op\":\"set\",\"key\":\"theme\",\"value\":\"\xff\",\"hlc_ts\":99}"},
      {"duplicate id", "tombstone", R"({"op":"delete_page","page_id":"p9","page_id":"p1","hlc_ts":99})"},
      {"duplicate field", "page_blob",
       R"({"op":"update_what_matters_now","page_id":"p1","fields":{"text":"a","text":"b"},"hlc_ts":99})"},
      {"page number as text", "page_blob", R"({"op":"create_new_page","page_id":"p2","fields":{"date":"2026-03-01","page_number":"1"},"hlc_ts":99})"},
      {"page number beyond 64 bits", "page_blob", R"({"op":"create_new_page","page_id":"p2","fields":{"date":"2026-03-01","page_number":18446744073709551615},"hlc_ts":99})"},
      {"page id a number", "page_blob", R"({"op":"save_page_content","page_id":1,"fields":{"content_json":"x"},"hlc_ts":99})"},
      {"fields a string", "page_blob", R"({"op":"update_what_shifted","page_id":"p1","fields":"text","hlc_ts":99})"},
      {"content not text", "page_blob", R"({"op":"save_page_content","page_id":"p1","fields":{"content_json":{"type":"doc"}},"hlc_ts":99})"},
      {"deeply nested fields", "page_blob", R"({"op":"create_new_page","page_id":"p2","fields":{"date":)" + nested(20000) + R"(},"hlc_ts":99})"},
      {"path-like page id", "page_yjs", R"({"page_id":"../../etc/passwd","fields":{"update":"AAA="},"hlc_ts":99})"},
      {"update not text", "page_yjs", R"({"page_id":"p1","fields":{"update":[0,0]},"hlc_ts":99})"},
      {"path-like pin id", "pin_op", R"({"op":"update_pin_status","pin_id":"../a","fields":{"status":"closed"},"hlc_ts":99})"},
      {"pin content null", "pin_op", R"({"op":"create_pin","pin_id":"b","fields":{"object_type":"note","content":null},"hlc_ts":99})"},
      {"reorder ids an object", "pin_op", R"({"op":"reorder_pins","ids":{"a":0},"hlc_ts":99})"},
      {"trail name a number", "lineage_op", R"({"op":"create_lineage","lineage_id":"t2","fields":{"name":7},"hlc_ts":99})"},
      {"rename to a list", "lineage_op", R"({"op":"rename_lineage","lineage_id":"t1","fields":{"name":["x"]},"hlc_ts":99})"},
      {"fold target a number", "tombstone", R"({"op":"fold_lineage","source_id":"t1","target_id":2,"hlc_ts":99})"},
      {"pin onto a page not here", "pin_op", R"({"op":"create_pin","pin_id":"b","fields":{"object_type":"note","content":"c","source_page_id":"zz"},"hlc_ts":99})"},
      {"setting key a number", "setting_op", R"({"op":"set","key":5,"value":"x","hlc_ts":99})"},
      {"path-like blob hash", "attachment_blob", R"({"op":"attachment_blob","blob_hash":"../../../../tmp/velbrin_escape","size_bytes":3,"chunks_b64":["YWJj"],"hlc_ts":99})"},
      {"upper-case blob hash", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'A') + R"(","size_bytes":3,"chunks_b64":[],"object_key":")" + h + R"(","hlc_ts":99})"},
      {"short blob hash", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + h.substr(1) + R"(","size_bytes":3,"chunks_b64":[],"hlc_ts":99})"},
      {"path-like object key", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":3,"chunks_b64":[],"object_key":"../objects/x","hlc_ts":99})"},
      {"negative size", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":-1,"chunks_b64":[],"hlc_ts":99})"},
      {"size as text", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":"3","chunks_b64":[],"hlc_ts":99})"},
      {"chunks not a list", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":3,"chunks_b64":"YWJj","hlc_ts":99})"},
      {"chunk not base64", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":3,"chunks_b64":["Y*Jj"],"hlc_ts":99})"},
      {"chunks beyond the size", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'c') + R"(","size_bytes":1,"chunks_b64":["YWJj"],"hlc_ts":99})"},
      {"attachment a number", "attachment_blob", "42"},
      {"retraction with a bad key", "attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + h + R"(","size_bytes":3,"chunks_b64":[],"revoked":true,"object_key":")" + std::string(64, 'B') + R"(","hlc_ts":99})"},
  };
  MergeDb db;
  seed(db);
  // Taken once, after seeding: the cases share one database, so a write by one case also fails the
  // comparison in those after it. The first case reported is the one to look at.
  const std::string before = db.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db.apply_text(c.kind, c.payload);
    // An error result is accepted whatever its text; a result with an outcome has to be Malformed,
    // so Applied and Skipped both fail.
    if (r) {
      EXPECT_EQ(*r, MergeOutcome::Malformed);
    }
    // Outside the if, so a merge that ended in an error is held to the same unchanged tables.
    EXPECT_EQ(db.snapshot(), before);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/velbrin_escape"));
  // This covers seed as well, whose attachment has an empty chunk list.
  EXPECT_FALSE(std::filesystem::exists(db.dir / "blobs"));
  auto fk = db.conn.query_map("PRAGMA foreign_key_check", {}, [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(fk);
  EXPECT_TRUE(fk->empty());
}

// A merge that fails part-way leaves nothing of itself behind, also inside a caller's transaction.
TEST(MergeHostile, FailureInsideCallersTransactionRollsBackOnlyTheMerge) {
  MergeDb db;
  seed(db);
  // From here the merge runs inside an open transaction; a plain ROLLBACK by it would also discard
  // the caller's rows written below.
  ASSERT_TRUE(db.conn.execute_batch("BEGIN"));
  db.exec("INSERT INTO settings (key, value) VALUES ('caller', 'kept')");
  const std::string before = db.snapshot();
  // The child trail is lifted first; moving the page onto a target trail that is not here then
  // fails its foreign key after that write already ran.
  db.exec("INSERT INTO lineages (id, name, created_at, parent_id) VALUES ('t-child', 'child', 'now', 't1')");
  // Gives the deletion a page to move; this move is what points a row at the absent trail.
  db.exec("UPDATE pages SET lineage_id = 't1' WHERE id = 'p1'");
  const std::string with_members = db.snapshot();
  // Proves the snapshot sees the two writes above; otherwise the later comparison could pass
  // without noticing a lifted child or a moved page.
  ASSERT_NE(with_members, before);
  auto r = db.apply_text("tombstone",
                         R"({"op":"delete_lineage","lineage_id":"t1","target_lineage_id":"t-absent","hlc_ts":99})");
  ASSERT_FALSE(r);
  // The exact text shows that the foreign key stopped the merge, not an earlier refusal that would
  // have left nothing to undo.
  EXPECT_EQ(r.error().display(), "merge db error: FOREIGN KEY constraint failed");
  // Compared with with_members, not before: the caller's uncommitted rows must survive while the
  // lift of t-child is undone.
  EXPECT_EQ(db.snapshot(), with_members);
  // COMMIT fails in SQLite when no transaction is open, so this also shows that the merge did not
  // end the caller's.
  ASSERT_TRUE(db.conn.execute_batch("COMMIT"));
  EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'caller'"), "kept");
}

}  // namespace
}  // namespace velbrin::sync::merge
