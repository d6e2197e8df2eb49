// Records read from real rows of the schema and written as JSON: golden texts where the order
// matters, and node's JSON.parse as the outside reader of every text.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "db/open.h"
#include "models/answers.h"
#include "models/lineage.h"
#include "models/pin.h"
#include "models/quellane_session.h"

namespace velbrin::models {
namespace {

// JSON.stringify(JSON.parse(text)) under node for each text: equal to the input exactly when the
// text is valid JSON whose members node reads in the same order with the same values.
std::vector<std::string> node_roundtrip(const std::vector<std::string>& texts) {
  // mkstemp overwrites the six X characters with the name it picks, so this must be a writable
  // array and not a pointer to a literal.
  char path[] = "/tmp/velbrin_node_XXXXXX";
  const int fd = mkstemp(path);
  // An empty result stands for failure here; the caller notices because it compares the number of
  // answers with the number of texts.
  if (fd < 0) return {};
  // Only the unique file is wanted from mkstemp; the stream below opens it again by its path.
  close(fd);
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before node is
    // started to read it.
    std::ofstream f(path, std::ios::binary);
    // One text per line works because compact JSON holds no raw line break: a newline inside a
    // string is written as an escape.
    for (const auto& t : texts) f << t << '\n';
  }
  // The script sits in single quotes for the shell, so it uses only double quotes itself. With -e,
  // argv[1] is the first argument after the script, here the path. slice(0,-1) drops the empty
  // piece after the final newline: "a\nb\n" splits into "a", "b" and "".
  const std::string cmd = std::string("node -e '") +
                          "const lines=require(\"fs\").readFileSync(process.argv[1],\"utf8\").split(\"\\n\").slice(0,-1);"
                          "for (const l of lines) process.stdout.write(JSON.stringify(JSON.parse(l))+\"\\n\");' " + path;
  std::string all;
  // If the pipe cannot be opened, the output stays empty and so does the returned list. If
  // JSON.parse throws, node stops there and fewer lines come back than went in.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // fread does not end the buffer with a zero byte, so the count n is passed along when
    // appending.
    char buf[8192];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    // pclose waits for node to finish, so the file is removed only after node is done with it.
    pclose(p);
  }
  std::remove(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Cuts the output at each newline and leaves the newline out. For "ab\nc\n" the first cut is
  // substr(0, 2), start becomes 3, and the second is substr(3, 1).
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\n') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Gives each test its own in-memory database with the schema, one trail t1 and one page p1.
// googletest builds a new fixture object per test, so rows changed in one test are not seen by
// another.
class Records : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests can rely on an open
  // connection and both rows.
  void SetUp() override {
    auto c = db::open_in_memory_with_schema();
    ASSERT_TRUE(c) << c.error().message;
    conn = std::move(*c);
    exec("INSERT INTO lineages (id, name, created_at, mode) VALUES ('t1', 'Trail', '2024-05-01T09:00:00+00:00', 'continuous')");
    // p1 starts without a lineage_id; the golden test links it to t1 itself.
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES "
         "('p1', '2024-05-01', 1, '2024-05-01T09:30:00.250+00:00', '2024-05-01T09:30:00.250+00:00')");
  }
  // Runs one statement and reports its SQL text with the error. ASSERT_TRUE needs a function
  // returning void, and it leaves only this helper, not the test that called it.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto r = conn.execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  template <typename T>
  Result<T> page(const std::string& sql) {
    return conn.query_row(sql, {}, Page::from_row);
  }
  db::Connection conn;
};

// Fills the tables with rows that hit the edge cases, reads them through the record readers, and
// compares each answer text byte for byte with a golden one. The golden texts then go through
// node, which checks them independently of the library that wrote them.
TEST_F(Records, GoldenJsonTable) {
  // The value 2 shows that any non-zero INTEGER reads as true. content_json already holds
  // backslashes and quotes, so writing it as a JSON string escapes them a second time, while the
  // slash and the accented letter stay as they are. The three bytes cover zero, the middle and the
  // top of the range.
  exec("UPDATE pages SET what_shifted_complete = 2, content_json = ?, yjs_state = ?, lineage_id = 't1', "
       "applied_hlc_ts = 77 WHERE id = 'p1'",
       {std::string("{\"type\":\"doc\",\"content\":[{\"text\":\"say \\\"hi\\\"\\n/caf\xc3\xa9\"}]}"),
        db::Blob{0x00, 0x7F, 0xFF}});
  // zeroblob(0) is an empty BLOB and not NULL, so yjs_state must come out as []. is_open is 0 to
  // differ from the default of true in Page.
  exec("INSERT INTO pages (id, date, page_number, created_at, updated_at, yjs_state, is_open) VALUES "
       "('p2', '2024-05-02', 1, 'c', 'u', zeroblob(0), 0)");
  // The text holds a real tab, which must be written as \t. state is not given, so the expected
  // "settled" comes from the schema's default.
  exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'p1', 0, 'tab\there', 'c')");
  exec("INSERT INTO lines (id, page_id, position, text, created_at, pause_duration_ms, is_commitment) "
       "VALUES ('l2', 'p1', 1, '\x01', 'c', 1500, 1)");
  exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 'p1', 'ts')");
  exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b1', 'p1', 'list', 0, 'c')");
  exec("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('i1', 'b1', 'item', 0, 'c')");
  // s1 has no lineage_id of its own, but its source page p1 is in t1, so the two lineage fields in
  // the answer cannot be confused with each other.
  exec("INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, position, "
       "auto_insert, created_at, updated_at) VALUES ('s1', NULL, 'p1', 'quote', NULL, 'pinned', 3, 1, 'c', 'u')");
  // With no source page the join finds no partner, so source_page_lineage_id must be null and the
  // reading must still succeed.
  exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, status, created_at, updated_at) "
       "VALUES ('s2', NULL, 'quote', 'gone', 'orphaned', 'c', 'u')");
  exec("INSERT INTO quellane_sessions (id, page_id, intended_min, actual_sec, completed, started_at, ended_at) "
       "VALUES ('q1', 'p1', 25, 1490, 1, 's', 'e')");

  auto p1 = conn.query_row("SELECT * FROM pages WHERE id = 'p1'", {}, Page::from_row);
  auto p2 = conn.query_row("SELECT * FROM pages WHERE id = 'p2'", {}, Page::from_row);
  // Selects p2 again without the yjs_state column. The same page then answers without the key,
  // where the full row above answers [].
  auto no_yjs = conn.query_row("SELECT id, date, page_number, context, what_matters_now, what_shifted, "
                               "what_shifted_complete, what_shifted_edited, voice_memo_path, voice_memo_transcript, "
                               "created_at, updated_at, parent_id, is_open, lineage_id, content_json FROM pages "
                               "WHERE id = 'p2'", {}, Page::from_row);
  // The order by position matters: the cases below take element 0 as l1 and element 1 as l2.
  auto lines = conn.query_map("SELECT * FROM lines WHERE page_id = 'p1' ORDER BY position ASC", {}, Line::from_row);
  auto markers = conn.query_map("SELECT * FROM session_markers", {}, SessionMarker::from_row);
  auto block = conn.query_row("SELECT * FROM blocks", {}, Block::from_row);
  auto items = conn.query_map("SELECT * FROM block_items", {}, BlockItem::from_row);
  // LEFT JOIN keeps s2, which has no page, and ORDER BY fixes the order of the expected array. The
  // columns stand in another order than read_pin asks for them, and applied_hlc_ts is extra;
  // neither matters, since the lookup is by name.
  const char* joined =
      "SELECT so.id, so.lineage_id, so.source_page_id, so.object_type, so.title, so.content, so.status, so.position, "
      "so.auto_insert, so.created_at, so.updated_at, so.applied_hlc_ts, so.diverged, p.lineage_id AS "
      "source_page_lineage_id FROM shared_objects so LEFT JOIN pages p ON p.id = so.source_page_id ORDER BY so.id";
  auto pins = conn.query_map(joined, {}, SharedObject::from_joined_row);
  // Same pin as the first joined one, read by from_row: here source_page_lineage_id must be null
  // although p1 belongs to t1.
  auto plain_pin = conn.query_row("SELECT * FROM shared_objects WHERE id = 's1'", {}, SharedObject::from_row);
  auto trail = conn.query_row("SELECT * FROM lineages", {}, Lineage::from_row);
  auto session = conn.query_row("SELECT * FROM quellane_sessions", {}, QuellaneSession::from_row);
  // Stops the test before the results are dereferenced below, which is valid only for those that
  // hold a value.
  for (bool ok : {p1.has_value(), p2.has_value(), no_yjs.has_value(), lines.has_value(), markers.has_value(),
                  block.has_value(), items.has_value(), pins.has_value(), plain_pin.has_value(), trail.has_value(),
                  session.has_value()})
    ASSERT_TRUE(ok);

  PageWithLines pwl{*p1, *lines, *markers};
  PageWithLines empty{*p2, {}, {}};
  // Left at its defaults to show that an absent date becomes null and empty lists become [], not
  // missing keys.
  GroundData ground;
  PageMentionItem mention{"p1", "2024-05-01", 1, std::nullopt, std::nullopt, std::nullopt};
  PageSummary summary;
  summary.id = "p1";
  summary.date = "2024-05-01";
  summary.page_number = 1;
  summary.preview_lines = {"a", "b"};
  summary.created_at = "c";

  // One comparison of a produced text with its golden text. Cases with part set hold a fragment,
  // such as the first nine characters {"page":{, which is not valid JSON by itself and must not go
  // to node.
  struct Case {
    std::string got;
    std::string want;
    bool part = false;  // compares a piece of the text only
  } cases[] = {
      {answer_text(*p1),
       R"({"id":"p1","date":"2024-05-01","page_number":1,"context":null,"what_matters_now":null,"what_shifted":null,)"
       R"("what_shifted_complete":true,"what_shifted_edited":false,"voice_memo_path":null,"voice_memo_transcript":null,)"
       R"("created_at":"2024-05-01T09:30:00.250+00:00","updated_at":"2024-05-01T09:30:00.250+00:00","parent_id":null,)"
       R"("is_open":true,"lineage_id":"t1","content_json":"{\"type\":\"doc\",\"content\":[{\"text\":\"say \\\"hi\\\"\\n/caf)"
       "\xc3\xa9" R"(\"}]}","yjs_state":[0,127,255]})"},
      {answer_text(*p2),
       R"({"id":"p2","date":"2024-05-02","page_number":1,"context":null,"what_matters_now":null,"what_shifted":null,)"
       R"("what_shifted_complete":false,"what_shifted_edited":false,"voice_memo_path":null,"voice_memo_transcript":null,)"
       R"("created_at":"c","updated_at":"u","parent_id":null,"is_open":false,"lineage_id":null,"content_json":null,)"
       R"("yjs_state":[]})"},
      {answer_text(*no_yjs),
       R"({"id":"p2","date":"2024-05-02","page_number":1,"context":null,"what_matters_now":null,"what_shifted":null,)"
       R"("what_shifted_complete":false,"what_shifted_edited":false,"voice_memo_path":null,"voice_memo_transcript":null,)"
       R"("created_at":"c","updated_at":"u","parent_id":null,"is_open":false,"lineage_id":null,"content_json":null})"},
      {answer_text((*lines)[0]),
       R"({"id":"l1","page_id":"p1","position":0,"text":"tab\there","state":"settled","margin_mark":false,)"
       R"("is_commitment":false,"commitment_confirmed":false,"commitment_closed":false,"commitment_context":null,)"
       R"("pause_duration_ms":null,"created_at":"c"})"},
      {answer_text((*lines)[1]),
       R"({"id":"l2","page_id":"p1","position":1,"text":"\u0001","state":"settled","margin_mark":false,)"
       R"("is_commitment":true,"commitment_confirmed":false,"commitment_closed":false,"commitment_context":null,)"
       R"("pause_duration_ms":1500,"created_at":"c"})"},
      {answer_text(std::optional<SessionMarker>((*markers)[0])), R"({"id":"m1","page_id":"p1","timestamp":"ts","label":null})"},
      {answer_text(std::optional<SessionMarker>()), "null"},
      {answer_text(BlockWithItems{*block, {}}),
       R"({"block":{"id":"b1","page_id":"p1","block_type":"list","name":null,"position":0,"is_shared":false,)"
       R"("created_at":"c"},"items":[]})"},
      {answer_text(*items), R"([{"id":"i1","block_id":"b1","text":"item","state":"open","position":0,"created_at":"c"}])"},
      {answer_text(*pins),
       R"([{"id":"s1","lineage_id":null,"source_page_id":"p1","source_page_lineage_id":"t1","object_type":"quote",)"
       R"("title":null,"content":"pinned","status":"open","position":3,"auto_insert":true,"diverged":false,)"
       R"("created_at":"c","updated_at":"u"},)"
       R"({"id":"s2","lineage_id":null,"source_page_id":null,"source_page_lineage_id":null,"object_type":"quote",)"
       R"("title":null,"content":"gone","status":"orphaned","position":0,"auto_insert":false,"diverged":false,)"
       R"("created_at":"c","updated_at":"u"}])"},
      {answer_text(*plain_pin),  // create_pin's answer: never the source page's trail
       R"({"id":"s1","lineage_id":null,"source_page_id":"p1","source_page_lineage_id":null,"object_type":"quote",)"
       R"("title":null,"content":"pinned","status":"open","position":3,"auto_insert":true,"diverged":false,)"
       R"("created_at":"c","updated_at":"u"})"},
      {answer_text(*trail), R"({"id":"t1","name":"Trail","created_at":"2024-05-01T09:00:00+00:00","mode":"continuous","parent_id":null})"},
      {answer_text(*session),
       R"({"id":"q1","page_id":"p1","intended_min":25,"actual_sec":1490,"completed":true,"started_at":"s","ended_at":"e"})"},
      {answer_text(empty).substr(answer_text(empty).find("\"lineage_id\"")),
       R"("lineage_id":null,"content_json":null,"yjs_state":[]},"lines":[],"session_markers":[]})", true},
      {answer_text(pwl).substr(0, 9), R"({"page":{)", true},
      {answer_text(ground), R"({"first_write_date":null,"total_pages":0,"writing_dates":[],"recent_shifts":[]})"},
      {answer_text(GroundData{"2024-05-01", 2, {"2024-05-01"}, {ShiftItem{"2024-05-01", "moved", std::nullopt}}}),
       R"({"first_write_date":"2024-05-01","total_pages":2,"writing_dates":["2024-05-01"],)"
       R"("recent_shifts":[{"date":"2024-05-01","text":"moved","what_matters_now":null}]})"},
      {answer_text(mention),
       R"({"page_id":"p1","date":"2024-05-01","page_number":1,"what_matters_now":null,"lineage_id":null,"lineage_mode":null})"},
      {answer_text(summary),
       R"({"id":"p1","date":"2024-05-01","page_number":1,"preview_lines":["a","b"],"what_matters_now":null,)"
       R"("what_shifted":null,"what_shifted_complete":false,"is_open":true,"parent_id":null,"lineage_id":null,)"
       R"("line_count":0,"created_at":"c","content_json":null,"pin_count":0,"backlink_count":0,"updated_at":null})"},
      {answer_text(PinReferenceItem{"s1", std::nullopt, "x", "u", "global", std::nullopt}),
       R"({"id":"s1","title":null,"content":"x","updated_at":"u","scope_label":"global","lineage_id":null})"},
      {answer_text(FoldResult{3, 4}), R"({"pages_moved":3,"pins_moved":4})"},
      {answer_text(std::vector<PageSummary>{}), "[]"},
  };
  std::vector<std::string> whole;
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every differing text.
  // Fragments and the bare null are kept out of the node check.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    if (!c.part && c.want != "null") whole.push_back(c.want);
  }
  const auto back = node_roundtrip(whole);
  // The sizes must agree before the loop indexes both lists with the same i; a failed or shortened
  // node run ends the test here.
  ASSERT_EQ(back.size(), whole.size()) << "node did not answer";
  // JSON.stringify keeps the members in the order they were parsed and writes no spaces, so
  // equality confirms key order, values and escaping together.
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(back[i], whole[i]);
  // An extra column of the row never reaches the JSON.
  EXPECT_EQ(answer_text(*p1).find("applied_hlc_ts"), std::string::npos);
}

// Checks which odd rows fail and which are tolerated. Failures must name the offending column;
// lenient columns must give absent or false without an error.
TEST_F(Records, RowReadingErrors) {
  // is_open NULL: the column-type error names the column.
  exec("UPDATE pages SET is_open = NULL WHERE id = 'p1'");
  // The strict boolean read rejects the NULL instead of leaving Page's default of true in place.
  auto bad = conn.query_row("SELECT * FROM pages WHERE id = 'p1'", {}, Page::from_row);
  // Asserted first because error() is meaningful only on a failed result.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("is_open"), std::string::npos) << bad.error().message;
  // No content_json column: the missing-column error names it.
  auto missing = conn.query_row("SELECT id, date, page_number, context, what_matters_now, what_shifted, "
                                "what_shifted_complete, what_shifted_edited, voice_memo_path, voice_memo_transcript, "
                                "created_at, updated_at, parent_id, 1 AS is_open, lineage_id FROM pages", {}, Page::from_row);
  // The query supplies 1 AS is_open because the stored value is NULL since the update above.
  // is_open is read before content_json, so its error would otherwise come first and hide the one
  // wanted here.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("content_json"), std::string::npos) << missing.error().message;
  // A REAL is not an integer.
  auto real = conn.query_row("SELECT 'l' AS id, 'p' AS page_id, 1.0 AS position", {}, Line::from_row);
  // 1.0 has a whole value but the storage class REAL, and no conversion is made. The row lacks the
  // later columns of a line, yet position is read third, so the error is about position and not
  // about them.
  ASSERT_FALSE(real);
  EXPECT_NE(real.error().message.find("position"), std::string::npos);
  // A focus session without ended_at fails.
  auto s = conn.query_row("SELECT 'q' AS id, 'p' AS page_id, 1 AS intended_min, 1 AS actual_sec, 0 AS completed, "
                          "'s' AS started_at, NULL AS ended_at", {}, QuellaneSession::from_row);
  // ended_at is read last and the other columns are valid, so only the NULL can cause this
  // failure.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("ended_at"), std::string::npos);
  // Lenient pin flags: no diverged column, a text auto_insert -> false, without error.
  auto pin = conn.query_row("SELECT 's' AS id, NULL AS lineage_id, NULL AS source_page_id, 'x' AS source_page_lineage_id, "
                            "'q' AS object_type, NULL AS title, 'c' AS content, 'open' AS status, 0 AS position, "
                            "'yes' AS auto_insert, 'c' AS created_at, 'u' AS updated_at", {}, SharedObject::from_joined_row);
  // The row combines a missing diverged column with a TEXT auto_insert. Either would be an error
  // under the strict readers.
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_FALSE(pin->auto_insert);
  EXPECT_FALSE(pin->diverged);
  // The joined reader takes the value from whatever column carries this name; no real join is
  // needed.
  EXPECT_EQ(pin->source_page_lineage_id, "x");
  // A yjs_state of the wrong class is absent, not an error.
  auto odd = conn.query_row("SELECT *, 'text' AS yjs_state FROM (SELECT id, date, page_number, context, what_matters_now, "
                            "what_shifted, what_shifted_complete, what_shifted_edited, voice_memo_path, "
                            "voice_memo_transcript, created_at, updated_at, parent_id, 1 AS is_open, lineage_id, "
                            "content_json FROM pages)", {}, Page::from_row);
  // The inner select leaves out the real yjs_state, so the text is the only column of that name.
  // It also sets is_open to 1 again, since the stored NULL would fail the strict read.
  ASSERT_TRUE(odd) << odd.error().message;
  EXPECT_FALSE(odd->yjs_state.has_value());
}

}  // namespace
}  // namespace velbrin::models
