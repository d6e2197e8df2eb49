// Every emitter and sub-operation of the catalogue, recorded for real and read back from op_log:
// the stored bytes equal python3's json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) of the same object, the object is the one the catalogue gives (with the
// stamp of its row), and kind, doc_id and stream are the emitter's.
#include "op_log/emit.h"

#include "json/parse.h"
#include "json/python_reference_testing.h"
#include "op_log/hlc.h"
#include "op_log/record.h"
#include "op_log/test_db.h"

namespace velbrin::op_log {
namespace {

using nlohmann::json;
using testing::count;

// One op_log row as read back. The default stream of -1 is none of the streams in use (0 to 2), so
// a field left unfilled cannot pass for a real one.
struct Stored {
  std::string kind;
  std::optional<std::string> doc_id;
  std::int64_t stream = -1;
  std::int64_t hlc_ts = 0;
  std::string payload;
};

// Returns the log in recording order. Sorting by hlc_ts is enough for that, because the clock's
// stamps strictly increase, even for several operations within one millisecond. The tests rely on
// it to match rows to expectations by position.
std::vector<Stored> all_ops(const db::Connection& conn) {
  auto rows = conn.query_map("SELECT op_kind, doc_id, stream_id, hlc_ts, payload_blob FROM op_log ORDER BY hlc_ts", {},
                             [](const db::Row& r) -> Result<Stored> {
                               Stored s;
                               s.kind = *r.text(0);
                               s.doc_id = *r.opt_text(1);
                               s.stream = *r.integer(2);
                               s.hlc_ts = *r.integer(3);
                               // The payload is copied byte for byte into a string, so the tests
                               // compare exactly what was stored, not a parsed and rewritten form.
                               auto b = *r.blob(4);
                               s.payload.assign(b.begin(), b.end());
                               return s;
                             });
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed query is reported here
  // and answers an empty list, which then fails the size check in the caller.
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<Stored>{};
}

// googletest builds a new fixture object for each test, and SetUp gives it its own database and
// clock, so row counts and positions start from an empty state in every test.
class Emitters : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = testing::memory_db();
    // Loading reads hlc_state and op_log, so the connection must be set up first. The tests then
    // record on this same connection.
    engine = *hlc::load(conn);
  }
  db::Connection conn;
  SharedEngine engine;
};

TEST_F(Emitters, CatalogueEqualsPythonCanonicalForm) {
  const std::string doc = "{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\",\"content\":[{\"type\":\"text\","
                          "\"text\":\"caf\xc3\xa9 \\\"q\\\" \\n \xf0\x9f\x8c\xb1 \\u0001\"}]}]}";
  struct Expect {
    std::string kind;
    std::optional<std::string> doc_id;
    int stream;
    json payload;  // without hlc_ts
  };
  // Each helper below appends the expected row and then records the operation, so want and the log
  // grow in step. The bool answers can be ignored: an operation that was not recorded leaves the
  // log shorter than want and fails the size check.
  std::vector<Expect> want;
  auto page = [&](const std::string& sub, json fields) {
    want.push_back({"page_blob", "p1", 1, {{"op", sub}, {"page_id", "p1"}, {"fields", fields}}});
    emit_page_blob(*engine, conn, "p1", sub, fields);
  };
  auto pin = [&](const std::string& sub, json fields) {
    want.push_back({"pin_op", "s1", 0, {{"op", sub}, {"pin_id", "s1"}, {"fields", fields}}});
    emit_pin_op(*engine, conn, "s1", sub, fields);
  };
  auto trail = [&](const std::string& sub, json fields) {
    want.push_back({"lineage_op", "t1", 0, {{"op", sub}, {"lineage_id", "t1"}, {"fields", fields}}});
    emit_lineage_op(*engine, conn, "t1", sub, fields);
  };
  auto setting = [&](const std::string& key, std::optional<std::string> value) {
    want.push_back({"setting_op", std::nullopt, 0, {{"op", "set"}, {"key", key}, {"value", value ? json(*value) : json(nullptr)}}});
    emit_setting_op(*engine, conn, key, value);
  };
  // For operations that have no emitter of their own, namely the pin reordering and the
  // tombstones. It goes straight to apply_silently, and their values sit at the top level of the
  // payload instead of under "fields".
  auto direct = [&](const std::string& kind, std::optional<std::string> doc_id, int stream, json payload) {
    want.push_back({kind, doc_id, stream, payload});
    apply_silently(*engine, conn, NewOp{kind, doc_id, payload, stream});
  };

  // The positions of these calls matter: the golden checks at the end read got[0] (this one) and
  // got[3] (save_page_content). A call inserted before them shifts those indexes.
  page("create_new_page", {{"date", "2024-05-01"}, {"page_number", 2}});
  page("get_or_create_today", {{"date", "2024-05-01"}, {"page_number", 1}, {"is_open", true}});
  page("clone_page_for_new_day", {{"source_page_id", "p0"}, {"target_date", "2024-05-02"}, {"lineage_id", nullptr},
                                  {"content_json", doc}, {"what_matters_now", "focus"}});
  page("save_page_content", {{"content_json", doc}});
  page("save_trail_content", {{"content_json", doc}, {"lineage_id", "t1"}});
  page("update_what_matters_now", {{"text", "the one thing"}});
  page("update_what_shifted", {{"text", nullptr}});
  page("set_focus_lineage", {{"lineage_id", "t1"}});
  page("set_focus_parent", {{"parent_id", "p0"}});
  page("save_line", {{"line_id", "l1"}, {"position", 0}, {"state", "settled"}, {"text", "a line"}});
  page("insert_line_at", {{"line_id", "l2"}, {"position", 1}, {"text", "b"}});
  page("update_line_text", {{"line_id", "l2"}, {"text", "c"}});
  page("strike_line", {{"line_id", "l2"}, {"state", "struck"}});
  page("delete_line", {{"line_id", "l2"}, {"position", 1}});
  page("reorder_lines", {{"line_ids", {"l1", "l3"}}});
  // Null fields must be stored as keys with the value null, not dropped. The comparison with the
  // expected object would show a missing key.
  page("backfill_page_initial_state", {{"date", "2024-05-01"}, {"page_number", 1}, {"content_json", nullptr},
                                       {"what_matters_now", nullptr}, {"lineage_id", nullptr}, {"what_shifted", "x"}});
  // The bytes 01 00 ff 10 cover both special parts of base64: the first three give "AQD/", with a
  // slash, and the single one left over gives "EA==", with padding.
  const std::vector<std::uint8_t> update{0x01, 0x00, 0xff, 0x10};
  want.push_back({"page_yjs", "p1", 2, {{"op", "yjs_update"}, {"page_id", "p1"}, {"fields", {{"update", "AQD/EA=="}, {"content_json", doc}}}}});
  emit_page_yjs(*engine, conn, "p1", update, doc);
  // An empty update still records an operation, with "update" as an empty string.
  want.push_back({"page_yjs", "p1", 2, {{"op", "yjs_update"}, {"page_id", "p1"}, {"fields", {{"update", ""}, {"content_json", "{}"}}}}});
  emit_page_yjs(*engine, conn, "p1", {}, "{}");
  pin("create_pin", {{"content", "c"}, {"lineage_id", nullptr}, {"object_type", "quote"}, {"position", 0},
                     {"source_page_id", "p1"}, {"title", nullptr}});
  pin("update_pin_content", {{"content", "c2"}, {"title", "T"}});
  pin("update_pin_scope", {{"lineage_id", nullptr}});
  pin("update_pin_status", {{"status", "closed"}});
  pin("update_pin_auto_insert", {{"auto_insert", false}});
  pin("backfill_create_pin", {{"auto_insert", true}, {"content", "c"}, {"lineage_id", "t1"}, {"object_type", "quote"},
                              {"position", 3}, {"source_page_id", nullptr}, {"status", "open"}, {"title", nullptr}});
  // A reordering concerns several pins at once, so it carries no doc_id and lists the ids in its
  // payload. Array order is data: s2 before s1 must survive, although object keys are sorted.
  direct("pin_op", std::nullopt, 0, {{"op", "reorder_pins"}, {"ids", {"s2", "s1"}}});
  trail("create_lineage", {{"mode", "discrete"}, {"name", "Work"}, {"parent_id", nullptr}});
  trail("rename_lineage", {{"name", "W\xc3\xb6rk"}});
  trail("set_lineage_parent", {{"parent_id", "t0"}});
  trail("backfill_create_lineage", {{"mode", nullptr}, {"name", "Old"}, {"parent_id", nullptr}});
  setting("theme", "dark");
  setting("lock_timeout_minutes", "15");
  setting("close_to_tray", "false");
  setting("onboarding_complete", "true");
  setting("account_lock", R"({"locked":true,"at":1})");
  setting("cleared", std::nullopt);
  setting("UI_SCALE", "2");  // the device-local match is exact
  direct("tombstone", "p1", 1, {{"op", "delete_page"}, {"page_id", "p1"}});
  direct("tombstone", "p2", 1, {{"op", "cleanup_orphan_page"}, {"page_id", "p2"}});
  direct("tombstone", "s1", 0, {{"op", "delete_pin"}, {"pin_id", "s1"}});
  // The null target is kept as a key here as well. The fold below uses the id of the lineage that
  // is folded away, t1, as its doc_id, and names t2 only in the payload.
  direct("tombstone", "t1", 0, {{"op", "delete_lineage"}, {"lineage_id", "t1"}, {"target_lineage_id", nullptr}});
  direct("tombstone", "t1", 0, {{"op", "fold_lineage"}, {"pages_moved", 2}, {"pins_moved", 1}, {"source_id", "t1"}, {"target_id", "t2"}});
  // The two rows set up the file-name cases: h1 has a name and h2 an empty one. h3, used further
  // down, gets no row at all, so its lookup finds nothing and the reference must still succeed.
  ASSERT_TRUE(conn.execute("INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, created_at, last_seen_at) "
                           "VALUES ('h1', 'photo.png', 'image/png', 10, 'c', 'c'), ('h2', '', NULL, 5, 'c', 'c')"));
  want.push_back({"attachment_blob", "h1", 1, {{"op", "attachment_blob"}, {"blob_hash", "h1"}, {"chunks_b64", json::array()},
      {"filename", "photo.png"}, {"mime_type", "image/png"}, {"object_epoch", 3}, {"object_key", "k1"}, {"size_bytes", 10}}});
  ASSERT_TRUE(emit_attachment_reference(*engine, conn, "h1", "image/png", 10, "k1", 3));
  want.push_back({"attachment_blob", "h2", 1, {{"op", "attachment_blob"}, {"blob_hash", "h2"}, {"chunks_b64", json::array()},
      {"mime_type", nullptr}, {"object_epoch", 0}, {"object_key", "k2"}, {"size_bytes", 5}}});  // empty file name: no key
  ASSERT_TRUE(emit_attachment_reference(*engine, conn, "h2", std::nullopt, 5, "k2", 0));
  want.push_back({"attachment_blob", "h3", 1, {{"op", "attachment_blob"}, {"blob_hash", "h3"}, {"chunks_b64", json::array()},
      {"mime_type", nullptr}, {"object_epoch", 1}, {"object_key", "k3"}, {"size_bytes", 7}}});  // no row
  ASSERT_TRUE(emit_attachment_reference(*engine, conn, "h3", std::nullopt, 7, "k3", 1));
  // No "filename" is expected although the row of h1 has one, because the retraction does not look
  // it up.
  want.push_back({"attachment_blob", "h1", 1, {{"op", "attachment_blob"}, {"blob_hash", "h1"}, {"chunks_b64", json::array()},
      {"mime_type", "image/png"}, {"object_epoch", nullptr}, {"object_key", "k1"}, {"revoked", true}, {"size_bytes", 10}}});
  ASSERT_TRUE(emit_attachment_retraction(*engine, conn, "h1", "image/png", 10, "k1"));

  const auto got = all_ops(conn);
  // Must stop the test on a mismatch, since the loop below indexes want by the positions of got.
  ASSERT_EQ(got.size(), want.size());
  std::vector<std::string> texts;
  for (const auto& g : got) texts.push_back(g.payload);
  // All payloads go to python in one call, which answers one text for each. The size check after
  // it keeps the loop from indexing an empty answer when python3 is not available.
  const auto python = velbrin::json::testing::python_canonical(texts);
  ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].payload.dump());
    EXPECT_EQ(got[i].payload, python[i]);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].doc_id, want[i].doc_id);
    EXPECT_EQ(got[i].stream, want[i].stream);
    json expected = want[i].payload;
    // The stamp cannot be known beforehand, so it is taken from the row's hlc_ts column; this also
    // proves that the payload carries the same stamp as its row. The parsed comparison is needed
    // besides the python one, because python only reformats the stored text: a wrong value in
    // canonical form would pass there and fail here.
    expected["hlc_ts"] = got[i].hlc_ts;
    EXPECT_EQ(*velbrin::json::parse_strict(got[i].payload), expected);
  }
  // Golden forms where the byte order is the point.
  const std::string s = std::to_string(got[3].hlc_ts);
  // The 26 characters are the 11 of {"fields":{ and the 15 of "content_json": with its quotes and
  // colon.
  EXPECT_EQ(got[3].payload.substr(0, 26), "{\"fields\":{\"content_json\":");
  EXPECT_EQ(got[0].payload, "{\"fields\":{\"date\":\"2024-05-01\",\"page_number\":2},\"hlc_ts\":" + std::to_string(got[0].hlc_ts) +
                                ",\"op\":\"create_new_page\",\"page_id\":\"p1\"}");
  // The log ends with four attachment operations: the references for h1, h2 and h3 and the
  // retraction of h1. The fourth from the end is thus the reference for h1, and an operation added
  // after them would shift it.
  const auto& ref = got[got.size() - 4];
  EXPECT_EQ(ref.payload, "{\"blob_hash\":\"h1\",\"chunks_b64\":[],\"filename\":\"photo.png\",\"hlc_ts\":" + std::to_string(ref.hlc_ts) +
                             ",\"mime_type\":\"image/png\",\"object_epoch\":3,\"object_key\":\"k1\",\"op\":\"attachment_blob\",\"size_bytes\":10}");
}

// A page operation carrying a large document: the stored bytes still equal python's canonical
// form when the text mixes long plain runs with every control character, quotes, backslashes,
// DEL, line separators and two- to four-byte characters, at every offset within a word.
TEST_F(Emitters, LargeDocumentIsStoredInCanonicalForm) {
  const std::string pieces[] = {"plain ", "caf\xc3\xa9 ", "\xe2\x82\xac", "\xf0\x9f\x8c\xb1", "\"q\"", "back\\slash",
                                "\x7f", "\xe2\x80\xa8", "/", "\xef\xbf\xbd"};
  json paragraphs = json::array();
  // Grows by one piece per round until it reaches 300 bytes, then stays fixed, so later paragraphs
  // all end in the same long mixed tail.
  std::string run;
  for (int i = 0; i < 4000; ++i) {
    // The filler has 0 to 36 letters and moves what follows it through every alignment. 37 and 32
    // share no factor, so each filler length meets each control character once in 1184 rounds,
    // which the 4000 rounds cover three times.
    std::string text(static_cast<std::size_t>(i % 37), 'w');
    text += pieces[i % 10];
    // Round 0 appends a zero byte. The string keeps it, as its length is counted, and it has to
    // reach the log without cutting the text short.
    text.push_back(static_cast<char>(i % 32));  // 0x00 .. 0x1f
    text += run;
    // The step of 7 visits all ten pieces in the order 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, so neighbours
    // in the run differ from their order in the array.
    if (run.size() < 300) run += pieces[(i * 7) % 10];
    paragraphs.push_back({{"type", "paragraph"}, {"attrs", {{"pinId", "pin-" + std::to_string(i)}}},
                          {"content", {{{"type", "text"}, {"text", text}}}}});
  }
  // dump() escapes the text once and recording escapes it again: a quote in a paragraph is \" in
  // doc and \\\" in the stored payload.
  const std::string doc = json{{"type", "doc"}, {"content", paragraphs}}.dump();
  // Guards the premise of the test: if the generator is changed and the document shrinks, this
  // fails instead of quietly testing a small one.
  ASSERT_GT(doc.size(), 1'000'000u);
  // The lineage id holds an accented letter and a newline, so a short field beside the large one
  // needs correct treatment too.
  ASSERT_TRUE(emit_page_blob(*engine, conn, "p1", "save_trail_content",
                             {{"lineage_id", "t\xc3\xa9\n1"}, {"content_json", doc}}));
  const auto got = all_ops(conn);
  ASSERT_EQ(got.size(), 1u);
  const auto python = velbrin::json::testing::python_canonical({got[0].payload});
  ASSERT_EQ(python.size(), 1u) << "python3 did not answer";
  EXPECT_TRUE(got[0].payload == python[0]);  // not EXPECT_EQ: a mismatch would print 2 MB
  json expected = {{"op", "save_trail_content"}, {"page_id", "p1"}, {"hlc_ts", got[0].hlc_ts},
                   {"fields", {{"lineage_id", "t\xc3\xa9\n1"}, {"content_json", doc}}}};
  // Checks the values themselves, as the python comparison only proves the form of whatever was
  // stored.
  EXPECT_TRUE(*velbrin::json::parse_strict(got[0].payload) == expected);
}

TEST_F(Emitters, DeviceLocalSettingsAreNeverEmitted) {
  for (const char* key : {"ui_scale", "sync_revoked", "global_shortcut", "snapshot_last_seq", "encryption_enabled"}) {
    EXPECT_TRUE(is_device_local_setting(key));
    // False alone could also mean a failed recording, so the row count below confirms that the log
    // stayed empty.
    EXPECT_FALSE(emit_setting_op(*engine, conn, key, "1"));
  }
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log"), 0);
  // A trailing space or a different case makes another key. The setting emitted next is therefore
  // recorded, and the count goes from 0 to 1, which also shows that the emitter works in this
  // fixture.
  EXPECT_FALSE(is_device_local_setting("ui_scale "));
  EXPECT_TRUE(emit_setting_op(*engine, conn, "Ui_scale", "1"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log"), 1);
}

}  // namespace
}  // namespace velbrin::op_log
