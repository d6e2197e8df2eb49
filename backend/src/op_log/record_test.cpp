/*
 * Records operations through OpLogEngine::apply on an in-memory database and reads back what
 * reached the op_log row and the rows the operation touches. The fixture seeds one page, pin,
 * trail and setting; the stamp tests apply an operation, pack the returned clock pair and compare
 * that number with the stored columns. Tests that walk through cases of raised columns zero the
 * row first, because stamps only rise. Failures are provoked by dropping a table, and the last
 * test checks the kind pattern without a database.
 */
#include "op_log/record.h"

#include "json/parse.h"
#include "op_log/hlc.h"
#include "op_log/op_kind.h"
#include "op_log/test_db.h"

namespace velbrin::op_log {
namespace {

using testing::count;

// A fresh database per test with an engine loaded from it. The tests address the seeded rows by
// their keys: page p1, pin s1, trail t1 and the setting close_to_tray.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = testing::memory_db();
    // The connection has to be open first: load reads the stored clock and the largest logged
    // stamp from its tables.
    engine = *hlc::load(conn);
    // The seeded rows name no stamp column, so these start at the schema's default; the check that
    // hlc_focus is still 0 after a content save relies on that.
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-05-01', 1, 'c', 'u')");
    exec("INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('s1', 'q', 'c', 'c', 'u')");
    exec("INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'T', 'c')");
    exec("INSERT INTO settings (key, value) VALUES ('close_to_tray', 'true')");
  }
  void exec(const std::string& sql, const db::Params& p = {}) {
    auto r = conn.execute(sql, p);
    // A failed ASSERT leaves only this helper, not the calling test, which runs on with the
    // failure recorded. The SQL is printed to show which statement it was.
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Reads one integer column of one row, by default from page p1. Table and column names are
  // concatenated because SQLite cannot bind identifiers; only the key's value is a parameter.
  std::int64_t stamp(const std::string& column, const std::string& table = "pages", const std::string& key = "id",
                     const std::string& id = "p1") {
    return count(conn, "SELECT " + column + " FROM " + table + " WHERE " + key + " = ?", {id});
  }
  std::string payload_of(const std::string& op_id) {
    auto b = conn.query_row("SELECT payload_blob FROM op_log WHERE op_id = ?", {op_id}, [](const db::Row& r) { return r.blob(0); });
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; the empty string
    // then fails the caller's comparison too.
    EXPECT_TRUE(b);
    return b ? std::string(b->begin(), b->end()) : "";
  }
  db::Connection conn;
  SharedEngine engine;
};

TEST_F(Recording, RowColumnsAndPayloadBytes) {
  // The members are kind, doc_id, payload and stream_id. stamp_row keeps its default, and the row
  // stamps checked at the end show that it is on.
  auto a = engine->apply(conn, NewOp{"page_blob", "p1",
                                     {{"op", "save_page_content"}, {"page_id", "p1"}, {"fields", {{"content_json", "{}"}}}}, 1});
  ASSERT_TRUE(a) << a.error().message;
  const std::int64_t s = hlc::pack(a->physical_ms, a->logical);
  // Keys come out sorted, so the hlc_ts that apply adds lands between "fields" and "op".
  // content_json stays a quoted string holding {} and is not expanded into an object.
  EXPECT_EQ(payload_of(a->op_id),
            "{\"fields\":{\"content_json\":\"{}\"},\"hlc_ts\":" + std::to_string(s) + ",\"op\":\"save_page_content\",\"page_id\":\"p1\"}");
  // applied_at equals created_at because both are bound from one reading of the clock. device_id
  // is NULL since the INSERT does not name it, typeof proves the payload was bound as a blob and
  // not as text, and 36 is the length of a hyphenated UUID.
  auto row = conn.query_row(
      "SELECT op_kind, doc_id, stream_id, hlc_ts, state, applied_at = created_at, epoch, device_id IS NULL, "
      "typeof(payload_blob), length(op_id) FROM op_log WHERE op_id = ?",
      {a->op_id}, [](const db::Row& r) -> Result<std::string> {
        std::string out;
        // Joins the columns into one string, asking for the accessor that fits each stored class,
        // so a column of the wrong type shows up in the comparison.
        for (int i = 0; i < r.column_count(); ++i) {
          if (r.storage_class(i) == db::StorageClass::Text) out += *r.text(i) + "|";
          else out += std::to_string(*r.integer(i)) + "|";
        }
        return out;
      });
  EXPECT_EQ(*row, "page_blob|p1|1|" + std::to_string(s) + "|local_only|1|0|1|blob|36|");
  EXPECT_GE(stamp("applied_hlc_ts"), s);
  EXPECT_GE(stamp("hlc_content"), s);
  // save_page_content names hlc_content alone, so the other field stamps must not move.
  EXPECT_EQ(stamp("hlc_focus"), 0);
}

// The recording fills the key columns from the operation in hand; they hold exactly what the
// stored payload says (the definition the upgrade and the trigger use), text members only.
TEST_F(Recording, KeyColumnsSayWhatTheStoredPayloadSays) {
  // The last two cases hold no usable text: a numeric "op" with an object as "page_id", and an
  // array whose elements merely spell the key names. Both must give NULL in both columns.
  struct Case {
    NewOp op;
    const char* want;  // payload_op|payload_page_id
  } cases[] = {
      {NewOp{"page_blob", "p1", {{"op", "save_trail_content"}, {"page_id", "p1"}, {"fields", {{"lineage_id", "t1"}}}}, 1},
       "save_trail_content|p1"},
      {NewOp{"page_yjs", "p1", {{"op", "yjs_update"}, {"page_id", "p1"}, {"fields", nlohmann::json::object()}}, 2},
       "yjs_update|p1"},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_content"}, {"pin_id", "s1"}, {"fields", {{"content", "c"}}}}, 0},
       "update_pin_content|NULL"},
      {NewOp{"tombstone", "p1", {{"op", "delete_page"}, {"page_id", "p1"}}, 1}, "delete_page|p1"},
      {NewOp{"page_blob", "p1", {{"op", 7}, {"page_id", {{"nested", "p1"}}}}, 1}, "NULL|NULL"},
      {NewOp{"setting_op", std::nullopt, nlohmann::json::array({"op", "page_id"}), 0}, "NULL|NULL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = engine->apply(conn, c.op);
    ASSERT_TRUE(a) << a.error().message;
    // The second column derives both keys again from the stored bytes. The json_type test turns a
    // non-text member into NULL, where json_extract alone would answer 7 for the numeric "op"; IS
    // is used because = would yield NULL when both sides are NULL. Coalesce is needed because ||
    // with a NULL gives NULL.
    auto got = conn.query_row(
        "SELECT coalesce(payload_op, 'NULL') || '|' || coalesce(payload_page_id, 'NULL'), "
        "payload_op IS (CASE WHEN json_type(CAST(payload_blob AS TEXT), '$.op') = 'text' THEN "
        "json_extract(CAST(payload_blob AS TEXT), '$.op') END) AND payload_page_id IS (CASE WHEN "
        "json_type(CAST(payload_blob AS TEXT), '$.page_id') = 'text' THEN json_extract(CAST(payload_blob AS TEXT), "
        "'$.page_id') END) FROM op_log WHERE op_id = ?",
        {a->op_id}, [](const db::Row& r) -> Result<std::string> { return *r.text(0) + (*r.integer(1) ? "" : " (differs)"); });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(Recording, StampsByKindAndSubOperation) {
  // For most operations "op" alone picks the column, so a null text or lineage_id still raises its
  // stamp. yjs_update is not in that list and gets hlc_content from its kind, while save_line
  // raises the row stamp only. The backfill looks at values: blank texts and the null lineage_id
  // are passed over, leaving hlc_content in the first case, and hlc_shifted with hlc_lineage in
  // the second.
  struct Case {
    NewOp op;
    std::vector<std::string> raised;  // page columns (or "<table>") that must reach the stamp
  } cases[] = {
      {NewOp{"page_yjs", "p1", {{"op", "yjs_update"}, {"page_id", "p1"}, {"fields", nlohmann::json::object()}}, 2},
       {"applied_hlc_ts", "hlc_content"}},
      {NewOp{"page_blob", "p1", {{"op", "update_what_matters_now"}, {"fields", {{"text", "x"}}}}, 1}, {"applied_hlc_ts", "hlc_focus"}},
      {NewOp{"page_blob", "p1", {{"op", "update_what_shifted"}, {"fields", {{"text", nullptr}}}}, 1}, {"applied_hlc_ts", "hlc_shifted"}},
      {NewOp{"page_blob", "p1", {{"op", "set_focus_lineage"}, {"fields", {{"lineage_id", nullptr}}}}, 1}, {"applied_hlc_ts", "hlc_lineage"}},
      {NewOp{"page_blob", "p1", {{"op", "save_trail_content"}, {"fields", {{"content_json", "{}"}}}}, 1}, {"applied_hlc_ts", "hlc_content"}},
      {NewOp{"page_blob", "p1", {{"op", "save_line"}, {"fields", nlohmann::json::object()}}, 1}, {"applied_hlc_ts"}},
      {NewOp{"page_blob", "p1",
             {{"op", "backfill_page_initial_state"},
              {"fields", {{"content_json", "{}"}, {"what_matters_now", "\xe3\x80\x80"}, {"what_shifted", "   "}, {"lineage_id", nullptr}}}},
             1},
       {"applied_hlc_ts", "hlc_content"}},
      {NewOp{"page_blob", "p1", {{"op", "backfill_page_initial_state"}, {"fields", {{"what_shifted", "moved"}, {"lineage_id", "t1"}}}}, 1},
       {"applied_hlc_ts", "hlc_shifted", "hlc_lineage"}},
  };
  const std::vector<std::string> all = {"applied_hlc_ts", "hlc_content", "hlc_focus", "hlc_shifted", "hlc_lineage"};
  for (auto& c : cases) {
    // Without this, columns expected to be 0 would still hold stamps raised by earlier cases.
    exec("UPDATE pages SET applied_hlc_ts = 0, hlc_content = 0, hlc_focus = 0, hlc_shifted = 0, hlc_lineage = 0");
    const std::string what = c.op.payload.dump();
    auto a = engine->apply(conn, c.op);
    ASSERT_TRUE(a) << a.error().message;
    const std::int64_t s = hlc::pack(a->physical_ms, a->logical);
    // Goes through all the columns, not just the expected ones, so a stamp raised by mistake fails
    // as well.
    for (const auto& col : all) {
      const bool want = std::find(c.raised.begin(), c.raised.end(), col) != c.raised.end();
      EXPECT_EQ(stamp(col), want ? s : 0) << what << " " << col;
    }
  }
}

TEST_F(Recording, PinAndTrailFieldStamps) {
  // create_pin raises all seven stamps even with empty fields. In update_pin_content the title
  // counts when its key is present, so a null title, which clears it, still raises hlc_title;
  // content counts only as a string, and a payload with a title alone leaves hlc_content at 0.
  struct Case {
    NewOp op;
    std::vector<std::string> raised;  // field stamp columns of the row that must reach the stamp
  } cases[] = {
      {NewOp{"pin_op", "s1", {{"op", "create_pin"}, {"fields", nlohmann::json::object()}}, 0},
       {"hlc_created", "hlc_scope", "hlc_status", "hlc_content", "hlc_title", "hlc_auto_insert", "hlc_position"}},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_scope"}, {"fields", {{"lineage_id", nullptr}}}}, 0}, {"hlc_scope"}},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_status"}, {"fields", {{"status", "done"}}}}, 0}, {"hlc_status"}},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_auto_insert"}, {"fields", {{"auto_insert", true}}}}, 0}, {"hlc_auto_insert"}},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_content"}, {"fields", {{"content", "c"}, {"title", nullptr}}}}, 0},
       {"hlc_content", "hlc_title"}},
      {NewOp{"pin_op", "s1", {{"op", "update_pin_content"}, {"fields", {{"title", "t"}}}}, 0}, {"hlc_title"}},
      {NewOp{"lineage_op", "t1", {{"op", "create_lineage"}, {"fields", {{"name", "n"}}}}, 0},
       {"hlc_created", "hlc_name", "hlc_parent"}},
      {NewOp{"lineage_op", "t1", {{"op", "rename_lineage"}, {"fields", {{"name", "n"}}}}, 0}, {"hlc_name"}},
      {NewOp{"lineage_op", "t1", {{"op", "set_lineage_parent"}, {"fields", {{"parent_id", nullptr}}}}, 0}, {"hlc_parent"}},
  };
  const std::vector<std::string> pin_cols = {"hlc_created", "hlc_scope", "hlc_status", "hlc_content",
                                             "hlc_title", "hlc_auto_insert", "hlc_position"};
  const std::vector<std::string> trail_cols = {"hlc_created", "hlc_name", "hlc_parent"};
  for (auto& c : cases) {
    const bool pin = c.op.kind == "pin_op";
    const char* table = pin ? "shared_objects" : "lineages";
    const auto& cols = pin ? pin_cols : trail_cols;
    // Built from the same column list that is checked below, so a column added to that list is
    // also reset.
    std::string reset = std::string("UPDATE ") + table + " SET applied_hlc_ts = 0";
    for (const auto& col : cols) reset += ", " + col + " = 0";
    exec(reset);
    const std::string what = c.op.payload.dump();
    auto a = engine->apply(conn, c.op);
    ASSERT_TRUE(a) << a.error().message;
    const std::int64_t s = hlc::pack(a->physical_ms, a->logical);
    const std::string id = pin ? "s1" : "t1";
    // Checked apart from the loop because it rises for every case here, whichever fields the
    // operation names.
    EXPECT_EQ(stamp("applied_hlc_ts", table, "id", id), s) << what;
    for (const auto& col : cols) {
      const bool want = std::find(c.raised.begin(), c.raised.end(), col) != c.raised.end();
      EXPECT_EQ(stamp(col, table, "id", id), want ? s : 0) << what << " " << col;
    }
  }
}

TEST_F(Recording, OtherRowsAndEdgeCases) {
  // Stamps only rise.
  exec("UPDATE shared_objects SET applied_hlc_ts = 9223372036854775000");
  // A present-day time packs to about 1.1e17, far below the value just stored, so MAX has to keep
  // the stored one.
  ASSERT_TRUE(engine->apply(conn, NewOp{"pin_op", "s1", {{"op", "update_pin_status"}}, 0}));
  EXPECT_EQ(stamp("applied_hlc_ts", "shared_objects", "id", "s1"), 9223372036854775000);
  // A reorder has no doc_id (stored NULL) and raises the position stamp of every pin it lists,
  // so that an older reorder from another device cannot undo it here; other fields keep theirs.
  exec("UPDATE shared_objects SET applied_hlc_ts = 0, hlc_position = 0, hlc_status = 0");
  // The number 7 is skipped as no string, and the UPDATE for "absent" matches no row, which is not
  // an error; the recording still succeeds and s1 is raised.
  auto r = engine->apply(conn, NewOp{"pin_op", std::nullopt, {{"op", "reorder_pins"}, {"ids", {"s1", 7, "absent"}}}, 0});
  ASSERT_TRUE(r);
  const std::int64_t reordered = hlc::pack(r->physical_ms, r->logical);
  EXPECT_EQ(stamp("applied_hlc_ts", "shared_objects", "id", "s1"), reordered);
  EXPECT_EQ(stamp("hlc_position", "shared_objects", "id", "s1"), reordered);
  EXPECT_EQ(stamp("hlc_status", "shared_objects", "id", "s1"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_id = ? AND doc_id IS NULL", {r->op_id}), 1);
  // A setting without doc_id raises its row by the payload's key.
  auto st = engine->apply(conn, NewOp{"setting_op", std::nullopt, {{"op", "set"}, {"key", "close_to_tray"}, {"value", "false"}}, 0});
  // Settings rows are found by their key column, hence the explicit table and key arguments.
  EXPECT_EQ(stamp("applied_hlc_ts", "settings", "key", "close_to_tray"), hlc::pack(st->physical_ms, st->logical));
  auto lin = engine->apply(conn, NewOp{"lineage_op", "t1", {{"op", "rename_lineage"}}, 0});
  EXPECT_EQ(stamp("applied_hlc_ts", "lineages", "id", "t1"), hlc::pack(lin->physical_ms, lin->logical));
  // A payload's own "hlc_ts" is replaced; the caller's payload stays as it was.
  NewOp mine{"tombstone", "p9", {{"op", "delete_page"}, {"page_id", "p9"}, {"hlc_ts", 0}}, 1};
  // apply takes the operation by value, so passing a named one copies it and hlc_ts is written
  // into the copy.
  auto t = engine->apply(conn, mine);
  EXPECT_EQ(mine.payload["hlc_ts"], 0);
  EXPECT_EQ((*json::parse_strict(payload_of(t->op_id)))["hlc_ts"], hlc::pack(t->physical_ms, t->logical));
  // A payload that is not an object is stored unchanged.
  auto arr = engine->apply(conn, NewOp{"tombstone", "x", nlohmann::json::array({1, 2}), 1});
  // apply adds hlc_ts to objects only; indexing an array with a text key would throw in
  // nlohmann::json.
  EXPECT_EQ(payload_of(arr->op_id), "[1,2]");
}

TEST_F(Recording, EpochFromSyncState) {
  // The table starts empty; the row counted after the first recording was created during it, with
  // epoch 0.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_state"), 0);
  auto a = engine->apply(conn, NewOp{"tombstone", "x", {{"op", "delete_pin"}}, 0});
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_state"), 1);
  EXPECT_EQ(count(conn, "SELECT epoch FROM op_log WHERE op_id = ?", {a->op_id}), 0);
  exec("UPDATE sync_state SET current_epoch = 4");
  auto b = engine->apply(conn, NewOp{"tombstone", "x", {{"op", "delete_pin"}}, 0});
  // The epoch is read again for each recording, so the update takes effect without reloading the
  // engine.
  EXPECT_EQ(count(conn, "SELECT epoch FROM op_log WHERE op_id = ?", {b->op_id}), 4);
  exec("DROP TABLE sync_state");  // unreadable epoch: 0, and the operation is still recorded
  auto c = engine->apply(conn, NewOp{"tombstone", "x", {{"op", "delete_pin"}}, 0});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(count(conn, "SELECT epoch FROM op_log WHERE op_id = ?", {c->op_id}), 0);
}

TEST_F(Recording, SilentRecorderOnlyLogs) {
  testing::LogCapture log("velbrin_lib::op_log");
  exec("DROP TABLE op_log");
  // The quote inside the id checks debug_optional's escaping: p"1 is logged as Some("p\"1").
  EXPECT_FALSE(apply_silently(*engine, conn, NewOp{"page_blob", "p\"1", {{"op", "save_line"}}, 1}));
  EXPECT_FALSE(apply_silently(*engine, conn, NewOp{"setting_op", std::nullopt, {{"op", "set"}}, 0}));
  const auto lines = log.lines();
  // One warning per call. A skipped supersession would warn through the same logger and make the
  // count larger.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "op_log apply failed silently (kind=page_blob, doc_id=Some(\"p\\\"1\")): no such table: op_log");
  EXPECT_EQ(lines[1], "op_log apply failed silently (kind=setting_op, doc_id=None): no such table: op_log");
}

TEST_F(Recording, AttachmentOpTexts) {
  // This overload takes the document id from the payload's blob_hash, which the query below finds
  // as 'h1'.
  auto ok = apply_attachment_op(*engine, conn, attachments::AttachmentBlobPayload::reference("h1", std::nullopt, 3, "k", 0));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob' AND doc_id = 'h1' AND stream_id = 1"), 1);
  exec("DROP TABLE op_log");
  // The overload with an explicit hash. Serializing and the kind check still succeed, so the error
  // carries the prefix of the apply step followed by SQLite's own message.
  auto bad = apply_attachment_op(*engine, conn, "h1", attachments::AttachmentBlobPayload::reference("h1", std::nullopt, 3, "k", 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "attachment_blob op_log apply failed: no such table: op_log");
}

TEST(OpKind, Pattern) {
  // The longest good text is 26 letters and 6 digits, exactly 32 bytes; the bad list has the same
  // with one more digit, 33. Digits and underscores are accepted only after the first letter, and
  // the bytes of a non-ASCII letter fall outside every range whether char is signed or not.
  for (const char* good : {"a", "pin_op", "attachment_blob", "a0_", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(is_valid_op_kind(good)) << good;
  for (const char* bad : {"", "0a", "_a", "Pin_op", "pin-op", "abcdefghijklmnopqrstuvwxyz0123456", "caf\xc3\xa9", "a b"})
    EXPECT_FALSE(is_valid_op_kind(bad)) << bad;
  EXPECT_EQ(invalid_op_kind_text("Bad"), "invalid op kind Bad \xe2\x80\x94 must match ^[a-z][a-z0-9_]{0,31}$");
  EXPECT_EQ(check_op_kind("x-y").error().message, invalid_op_kind_text("x-y"));
  EXPECT_EQ(op_kind_tombstone(), "tombstone");
}

}  // namespace
}  // namespace velbrin::op_log
