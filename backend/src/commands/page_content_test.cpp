// The content save on a real database file: stored rows, derived rows, recorded operations,
// atomicity under an injected fault, and ordering under two racing writers.
#include "commands/page_content.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/pin_cache.h"
#include "commands/test_support.h"
#include "encoding/base64.h"
#include "json/parse.h"
#include "sync/yjs/apply_update.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Runs the content save and the note update against a real database, then reads the result back
// with plain SQL from the page, search, reference, pin and operation tables. Every test gets its
// own fixture with two pages. Most tests go through the fixture's save helper, which takes the
// database lock itself, so guards taken for direct queries come after the saves. Recorded
// operations are checked by parsing their payloads out of op_log, usually the newest by hlc_ts.
// Where an encoding or a document format matters, the expected value comes from an independent
// tool (base64, python3 or node) run as a subprocess.
const std::string kP = "11111111-1111-4111-8111-111111111111";
const std::string kQ = "22222222-2222-4222-8222-222222222222";

// The text is pasted in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. Tests compare the stored document with this exact string, so a change of key order
// or spacing here changes both sides together.
std::string para(const std::string& text) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]}]})";
}

class Save : public ::testing::Test {
 protected:
  TestDb t;
  // Both pages must exist up front because saving an unknown page fails. The second page serves as
  // a reference target and as the home of pins that a save of the first page touches.
  void SetUp() override {
    t.add_page(kP, "2026-03-01", 1);
    t.add_page(kQ, "2026-03-02", 1);
  }
  // Leaving out the Yjs bytes means null: the page keeps its stored state and the save is recorded
  // as page_blob. An empty vector is not the same thing, since it counts as bytes given and
  // selects page_yjs.
  Result<void> save(const std::string& page, const std::string& doc, const YjsBytes& yjs = std::nullopt) {
    return save_page_content(*t.db, *t.engine, t.slot, page, doc, yjs);
  }
  // The default content "old" is not a text the cache derivation would produce, so finding it
  // after a save proves that the pin's cache was left alone.
  void add_pin(const std::string& id, const std::string& page, const std::string& status = "open",
               const std::optional<std::string>& title = std::nullopt, const std::string& content = "old") {
    t.exec("INSERT INTO shared_objects (id, source_page_id, object_type, title, content, status, created_at, updated_at) "
           "VALUES (?, ?, 'block', ?, ?, ?, 'x', 'x')",
           {id, page, title, content, status});
  }
};

TEST_F(Save, StoresDocumentSearchRowAndRecordsOneBlobOperation) {
  ASSERT_TRUE(save(kP, para("Quiet morning harbour")));
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = ?", {kP}), para("Quiet morning harbour"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'harbour'"), 1);
  EXPECT_EQ(t.text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'morning'"), kP);
  // A second save replaces the row rather than adding one.
  ASSERT_TRUE(save(kP, para("Evening tide")));
  // Two checks are needed: a row added beside the old one would make this count 2, while a row
  // replaced without its index entries would still match the earlier word below.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE page_id = ?", {kP}), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'harbour'"), 0);
  // The first save was still unsent: the second replaces it in the log.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob' AND doc_id = ?", {kP}), 1);
  auto payload = json::parse_strict(t.text(
      "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE doc_id = ? ORDER BY hlc_ts DESC LIMIT 1", {kP}));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["op"], "save_page_content");
  EXPECT_EQ((*payload)["fields"]["content_json"], para("Evening tide"));
}

// The save's statements are kept between saves with the document bound where it stands: each
// save must store and record its own bytes (the earlier buffers are gone), carry the page's notes
// into the search row, and keep an empty document as empty text, never NULL.
TEST_F(Save, SuccessiveSavesFromShortLivedBuffersStoreTheirOwnBytes) {
  // The notes are set by SQL behind the save's back, and this page's last document is empty, so
  // the later match on both words can come only from the note columns that the save copied.
  t.exec("UPDATE pages SET what_matters_now = 'lighthouse', voice_memo_transcript = 'gulls' WHERE id = ?", {kQ});
  // The first document is over 20,000 bytes and the following ones are short, with the two pages
  // alternating, so a pointer, length or page id left bound from the previous save would show up
  // as wrong bytes.
  const std::vector<std::pair<std::string, std::string>> saves{
      {kP, para(std::string(20000, 'a') + " long")}, {kQ, para("short")}, {kP, para("shorter")}, {kQ, ""}};
  // Each save records its own bytes; the one recorded before it for the page, still unsent, goes.
  for (const auto& [page, doc] : saves) {
    // The copy is a temporary that dies at the end of this statement, so any later use of its
    // buffer by a kept statement would read freed memory.
    ASSERT_TRUE(save(page, std::string(doc)));
    auto newest = json::parse_strict(
        t.text("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE doc_id = ? ORDER BY hlc_ts DESC LIMIT 1", {page}));
    ASSERT_TRUE(newest);
    EXPECT_EQ((*newest)["fields"]["content_json"], doc);
  }
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = ?", {kP}), para("shorter"));
  // Comparing with '' is true only for empty text; for NULL the comparison yields NULL and the row
  // would not be counted.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = ? AND content_json = ''", {kQ}), 1);
  EXPECT_EQ(t.text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'shorter'"), kP);
  EXPECT_EQ(t.text("SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'lighthouse AND gulls'"), kQ);
  auto g = t.db->lock();
  auto recorded = g->conn().query_map("SELECT CAST(payload_blob AS TEXT) FROM op_log ORDER BY hlc_ts", {},
                                      [](const db::Row& r) -> Result<std::string> {
                                        auto payload = json::parse_strict(*r.text(0));
                                        if (!payload) return fail("payload is not JSON");
                                        return (*payload)["fields"]["content_json"].get<std::string>();
                                      });
  ASSERT_TRUE(recorded);
  // Four saves leave two operations, because each page's second save replaced its unsent first
  // one. What remains, in stamp order, is the third save (first page) and the fourth (second
  // page).
  ASSERT_EQ(recorded->size(), 2u);
  EXPECT_EQ((*recorded)[0], saves[2].second);
  EXPECT_EQ((*recorded)[1], saves[3].second);
}

TEST_F(Save, UnparsableDocumentGivesEmptySearchRowAndKeepsReferences) {
  const std::string doc = R"({"type":"doc","content":[{"type":"pageRef","attrs":{"targetId":")" + kQ + R"("}}]})";
  ASSERT_TRUE(save(kP, doc));
  ASSERT_EQ(t.count("SELECT COUNT(*) FROM page_refs WHERE source_page_id = ?", {kP}), 1);
  // Text that does not parse is still stored byte for byte, but it yields no search text and no
  // new derived rows. The reference from the save before therefore survives, instead of being
  // wiped by a half-typed or damaged document.
  ASSERT_TRUE(save(kP, "{not json"));
  EXPECT_EQ(t.text("SELECT content FROM pages_fts WHERE page_id = ?", {kP}), "");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM page_refs WHERE source_page_id = ?", {kP}), 1);
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = ?", {kP}), "{not json");
}

// The error is the failing statement's own text. The zero counts show that neither a search row
// nor an operation outlives the failed save.
TEST_F(Save, UnknownPageFailsWithNoRowsAndRecordsNothing) {
  auto r = save("no-such-page", para("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Query returned no rows");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts"), 0);
}

// The same target appears three times, once inside a list item, and gives one row. The walk also
// goes into the content of a reference, so "far" and its child "inner" both count. The page's own
// id, an empty targetId and a missing one give nothing, which leaves three rows.
TEST_F(Save, PageReferencesAreDeduplicatedNestedAndNeverSelf) {
  const std::string ref_q = R"({"type":"pageRef","attrs":{"targetId":")" + kQ + R"("}})";
  const std::string doc = R"({"type":"doc","content":[)" + ref_q + "," + ref_q +
                          R"(,{"type":"bulletList","content":[{"type":"listItem","content":[)" + ref_q +
                          R"(,{"type":"pageRef","attrs":{"targetId":"far"},"content":[{"type":"pageRef","attrs":{"targetId":"inner"}}]}]}]},)"
                          R"({"type":"pageRef","attrs":{"targetId":")" + kP + R"("}},{"type":"pageRef","attrs":{"targetId":""}},)"
                          R"({"type":"pageRef","attrs":{}}]})";
  ASSERT_TRUE(save(kP, doc));
  auto g = t.db->lock();
  auto targets = g->conn().query_map("SELECT target_page_id FROM page_refs WHERE source_page_id = ? ORDER BY 1", {kP},
                                     [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(targets);
  // The order is that of the SQL sort, where the id beginning with a digit comes before the
  // lowercase names; it is not document order.
  EXPECT_EQ(*targets, (std::vector<std::string>{kQ, "far", "inner"}));
}

// Of the six nodes only the two for "a" qualify, and they collapse into one row: the type name is
// case-sensitive, and a numeric, empty or missing pinId is skipped. Text that is not JSON then
// keeps the row, while a valid document without pin references removes it.
TEST_F(Save, PinReferencesFollowTheDocument) {
  ASSERT_TRUE(save(kP, R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"pinRef","attrs":{"pinId":"a"}},)"
                       R"({"type":"pinRef","attrs":{"pinId":"a"}},{"type":"PinRef","attrs":{"pinId":"b"}},)"
                       R"({"type":"pinRef","attrs":{"pinId":7}},{"type":"pinRef","attrs":{"pinId":""}},{"type":"pinRef"}]}]})"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pin_refs WHERE source_page_id = ?", {kP}), 1);
  EXPECT_EQ(t.text("SELECT target_pin_id FROM pin_refs WHERE source_page_id = ?", {kP}), "a");
  ASSERT_TRUE(save(kP, "not json"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pin_refs WHERE source_page_id = ?", {kP}), 1);
  ASSERT_TRUE(save(kP, para("none")));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pin_refs WHERE source_page_id = ?", {kP}), 0);
}

TEST_F(Save, YjsBytesReplaceStateAndRecordBase64EqualToCoreutils) {
  // The leading zero byte would cut the value short if it were handled as a C string, and eight
  // bytes are not a multiple of three, so the encoding has to end in padding.
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x10, 0x80, 0x7f, 0x3e, 0x3f, 0xfb};
  ASSERT_TRUE(save(kP, para("yjs"), bytes));
  ASSERT_TRUE(save(kP, para("kept")));  // null keeps the stored state
  auto g = t.db->lock();
  auto stored = g->conn().query_row("SELECT yjs_state FROM pages WHERE id = ?", {kP}, [](const db::Row& r) { return r.blob(0); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, bytes);
  auto payload = g->conn().query_row("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'page_yjs'", {},
                                     [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(payload);
  auto p = json::parse_strict(*payload);
  ASSERT_TRUE(p);
  std::string octal;
  // Three-digit octal escapes (0x00 becomes \000, 0xff becomes \377) let the shell's printf
  // produce every byte, including zero, which could not be passed raw in a command line. The -w0
  // option keeps base64 from wrapping its output.
  for (auto b : bytes) octal += fmt::format("\\{:03o}", b);
  const std::string expected = testing::run("printf '" + octal + "' | base64 -w0");
  // The page held no state before this save, so the recorded update is the whole given state and
  // can be compared directly with the encoded input.
  EXPECT_EQ((*p)["fields"]["update"], expected);
  EXPECT_EQ((*p)["fields"]["content_json"], para("yjs"));
  EXPECT_EQ((*p)["op"], "yjs_update");
}

// A living document's saves, each the editor's whole Yjs state made by the yjs library: each
// save records what it added to the state the page held, the log's updates make the editor's
// document in any order (read back by the library and by the fold here), and the page keeps the
// editor's whole state.
TEST_F(Save, LivingDocumentSavesRecordWhatEachAddedAndTheLogMakesTheDocument) {
  const std::string tool = std::string("node ") + VELBRIN_SOURCE_DIR + "/backend/src/sync/yjs/node/editor_states.mjs ";
  std::vector<std::vector<std::uint8_t>> states;
  std::istringstream lines(testing::run(tool + "make 7 16 20000"));
  for (std::string line; std::getline(lines, line);) states.push_back(*encoding::base64_decode_strict(line));
  // This also guards the rest of the test: if the tool cannot run there are no lines, and the loop
  // below would pass without saving anything.
  ASSERT_EQ(states.size(), 16u) << "is node with yjs installed?";
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(save(kP, para("save " + std::to_string(i)), states[i]));
    // Saves 6 to 9 stay unsent together (their updates are folded into one); the others are sent.
    if (i < 6 || i >= 9) t.exec("UPDATE op_log SET state = 'committed' WHERE state = 'local_only'");
  }
  std::vector<std::string> recorded;
  {
    auto g = t.db->lock();
    auto rows = g->conn().query_map(
        "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.update') FROM op_log WHERE op_kind = 'page_yjs' "
        "ORDER BY hlc_ts", {}, [](const db::Row& r) { return r.text(0); });
    ASSERT_TRUE(rows);
    recorded = *rows;
    auto stored = g->conn().query_row("SELECT yjs_state FROM pages WHERE id = ?", {kP}, [](const db::Row& r) { return r.blob(0); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, states.back());
  }
  // Six single operations for saves 0 to 5, one for saves 6 to 9 folded together, and six for
  // saves 10 to 15 make 13.
  ASSERT_EQ(recorded.size(), 13u);
  // With no earlier state to compare against, the first update must be the full state; the later
  // ones must stay small however large the document is.
  EXPECT_EQ(*encoding::base64_decode_strict(recorded[0]), states[0]);
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    const auto update = *encoding::base64_decode_strict(recorded[i]);
    EXPECT_LT(update.size(), 600u) << "save " << i << " of a " << states[i].size() << "-byte state";
  }
  std::string in_order, reversed;
  std::optional<std::vector<std::uint8_t>> folded_back;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    in_order += (i ? "," : "") + recorded[i];
    reversed += (i ? "," : "") + recorded[recorded.size() - 1 - i];
    // The fold starts from no state and takes the newest update first, so it meets edits before
    // the ones they build on, which is the hardest order for it.
    auto next = sync::yjs::apply_update(folded_back, *encoding::base64_decode_strict(recorded[recorded.size() - 1 - i]));
    ASSERT_TRUE(next);
    folded_back = std::move(*next);
  }
  // mkstemp rewrites the X characters in place, so this must be a writable array and not a pointer
  // to a literal. The descriptor is closed at once because only the unique name is needed.
  char path[] = "/tmp/velbrin_living_saves_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool reads the file. Its four lines are the editor's state, the updates in order, the
  // updates reversed and the fold's result; commas are safe separators because base64 never
  // contains one.
  std::ofstream(path) << encoding::base64_encode(states.back()) << "\n" << in_order << "\n" << reversed << "\n"
                      << encoding::base64_encode(*folded_back) << "\n";
  std::istringstream shown(testing::run(tool + "show < " + path));
  std::remove(path);
  std::vector<std::string> docs;
  for (std::string line; std::getline(shown, line);) docs.push_back(line);
  ASSERT_EQ(docs.size(), 4u);
  // Without a minimum size, four equally empty documents would pass the comparison below.
  EXPECT_GT(docs[0].size(), 10000u);
  for (std::size_t i = 1; i < docs.size(); ++i) EXPECT_EQ(docs[i], docs[0]) << "line " << i;
}

// Each pin stands for one case: "same" already holds its cache, "gone" and "closed" have no block
// in the document, and "orph" belongs to the other page and is orphaned until its block turns up
// here.
TEST_F(Save, OnePinOperationPerChangedCacheAndOrphaningRules) {
  add_pin("same", kP);
  add_pin("gone", kP);
  add_pin("closed", kP, "closed");
  add_pin("orph", kQ, "orphaned");
  // The keys are in sorted order, as the cache stores them, while the document below writes type
  // before attrs. The pin counts as unchanged only because the comparison is made on the sorted
  // text.
  const std::string same_block = R"({"attrs":{"pinId":"same"},"type":"paragraph"})";
  t.exec("UPDATE shared_objects SET content = ? WHERE id = 'same'", {same_block});
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"same"}},)"
                          R"({"type":"heading","attrs":{"pinId":"orph","blockTitle":"  Plan  "},"content":[{"type":"text","text":"x"}]},)"
                          R"({"type":"pinRef","attrs":{"pinId":"gone"}},{"type":"paragraph","attrs":{"pinId":"norow"}}]})";
  ASSERT_TRUE(save(kP, doc));
  // Only "orph" changed: "same" already held its cache, "norow" has no row.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'pin_op'"), 1);
  // One operation in all also means that orphaning "gone" records no pin operation.
  auto payload = json::parse_strict(t.text("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_kind = 'pin_op'"));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["op"], "update_pin_content");
  EXPECT_EQ((*payload)["pin_id"], "orph");
  EXPECT_EQ((*payload)["fields"]["title"], "Plan");
  // The title is trimmed to "Plan", but the cached block keeps the attribute with its spaces,
  // since the cache is the block itself with sorted keys.
  EXPECT_EQ((*payload)["fields"]["content"],
            R"({"attrs":{"blockTitle":"  Plan  ","pinId":"orph"},"content":[{"text":"x","type":"text"}],"type":"heading"})");
  // Finding the block on this page both reopens the orphaned pin and moves it here from the second
  // page.
  EXPECT_EQ(t.text("SELECT status || '|' || source_page_id FROM shared_objects WHERE id = 'orph'"), "open|" + kP);
  EXPECT_EQ(t.text("SELECT status FROM shared_objects WHERE id = 'gone'"), "orphaned");  // a pinRef is no block
  EXPECT_EQ(t.text("SELECT status FROM shared_objects WHERE id = 'closed'"), "closed");
  // The page operation comes before the pin operation.
  EXPECT_EQ(t.text("SELECT op_kind FROM op_log ORDER BY hlc_ts ASC LIMIT 1"), "page_blob");
}

// Python's sorted compact dump is the reference for the cache text of each fixture.
TEST_F(Save, PinCacheTextEqualsPythonSortedCompactDump) {
  // In turn, the documents cover key sorting at depth with a pin nested in another pin's block,
  // one pin on two blocks at different depths, titles that are blank, null or a number, and
  // non-ASCII text with escapes.
  const std::vector<std::string> docs = {
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"n","z":1,"a":[3,{"y":null,"b":true}]},"content":[{"type":"text","text":"outer"},{"type":"paragraph","attrs":{"pinId":"inner"}}]}]})",
      R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"d","blockTitle":"First"}},{"type":"q","content":[{"type":"p","attrs":{"pinId":"d","blockTitle":"Second"}}]}]})",
      R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"t1","blockTitle":"   "}},{"type":"p","attrs":{"pinId":"t2","blockTitle":null}},{"type":"p","attrs":{"pinId":"t3","blockTitle":12}}]})",
      R"({"type":"doc","content":[{"type":"p","attrs":{"pinId":"u","blockTitle":" Ærø — ünïcødé 日本 "},"content":[{"type":"text","text":"tab\there \"q\" \\ \u0001 é 😀"}]}]})",
  };
  const std::vector<std::string> ids = {"n", "inner", "d", "t1", "t2", "t3", "u"};
  // The stale title makes three outcomes distinguishable later: replaced by a new title, cleared
  // to NULL, or left as it was.
  for (const auto& id : ids) add_pin(id, kQ, "open", std::string("stale"));
  for (const auto& d : docs) ASSERT_TRUE(save(kP, d)) << d;
  // Compare the stored caches with an independent derivation by python3.
  const auto script = t.dir / "pin_cache.py";
  {
    std::ofstream py(script);
    // The walk stops at a block that carries a pin, so "inner" stays part of the cache of "n" and
    // gets no line of its own. A pin with one block is dumped as that block; "d" has two, so it is
    // dumped as a doc node wrapping both.
    py << R"PY(
import json, sys
caches = {}
def walk(n, out):
    if not isinstance(n, dict): return
    a = n.get("attrs")
    if n.get("type") != "pinRef" and isinstance(a, dict) and isinstance(a.get("pinId"), str):
        out.setdefault(a["pinId"], []).append(n); return
    c = n.get("content")
    if isinstance(c, list):
        for e in c: walk(e, out)
for line in open(sys.argv[1], encoding="utf-8"):
    found = {}
    walk(json.loads(line), found)
    for k, blocks in found.items():
        v = blocks[0] if len(blocks) == 1 else {"content": blocks, "type": "doc"}
        caches[k] = json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
for k in sorted(caches): sys.stdout.write(k + "\t" + caches[k] + "\n")
)PY";
  }
  {
    // One document per line works because none of the fixtures contains a raw line break. The
    // enclosing block closes the file before python3 opens it.
    std::ofstream in(t.dir / "docs.jsonl");
    for (const auto& d : docs) in << d << "\n";
  }
  const std::string expected = testing::run("python3 " + script.string() + " " + (t.dir / "docs.jsonl").string());
  std::string actual;
  // The list must match the script's sorted output, and it leaves out "inner", for which the
  // script prints nothing.
  std::vector<std::string> sorted_ids = {"d", "n", "t1", "t2", "t3", "u"};
  for (const auto& id : sorted_ids) actual += id + "\t" + t.text("SELECT content FROM shared_objects WHERE id = ?", {id}) + "\n";
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(t.text("SELECT content FROM shared_objects WHERE id = 'inner'"), "old");  // nested: not its own pin
  // When several blocks share a pin, the first one in document order gives the title.
  EXPECT_EQ(t.text("SELECT title FROM shared_objects WHERE id = 'd'"), "First");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE id IN ('t1','t2','t3') AND title IS NULL"), 3);
  EXPECT_EQ(t.text("SELECT title FROM shared_objects WHERE id = 'u'"), "Ærø — ünïcødé 日本");
  EXPECT_EQ(t.text("SELECT title FROM shared_objects WHERE id = 'n'"), "stale");  // no blockTitle key: untouched
}

// A statement failing late in the save (the pin references) must leave no trace of the save.
TEST_F(Save, InjectedFaultMidSaveLeavesNothingHalfWritten) {
  add_pin("pin", kP, "open", std::nullopt, "cached");
  // This document has no block for the pin, so the save orphans it. That is why the state expected
  // after the failed save is "orphaned|cached" and not "open|cached".
  ASSERT_TRUE(save(kP, para("before")));
  const auto ops_before = t.count("SELECT COUNT(*) FROM op_log");
  // Pin references are the last derived rows to be written, so the other writes have already
  // happened when this fires. ABORT undoes only the failing statement; taking back the earlier
  // ones is left to the save's own savepoint.
  t.exec("CREATE TRIGGER inject_fault BEFORE INSERT ON pin_refs BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  // The document touches every derived table: a block for the pin, a page reference and a pin
  // reference. Without the last one, nothing would be inserted into pin_refs and the trigger would
  // not fire.
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"pin"},"content":[{"type":"text","text":"after"}]},)"
                          R"({"type":"pageRef","attrs":{"targetId":")" + kQ + R"("}},{"type":"pinRef","attrs":{"pinId":"x"}}]})";
  auto r = save(kP, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "injected fault");
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = ?", {kP}), para("before"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'before' AND page_id = ?", {kP}), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'after'"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM page_refs"), 0);
  EXPECT_EQ(t.text("SELECT status || '|' || content FROM shared_objects WHERE id = 'pin'"), "orphaned|cached");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), ops_before);
  // The connection is usable afterwards: no transaction was left open.
  t.exec("DROP TRIGGER inject_fault");
  // The same document goes through once the trigger is gone, so the failure came from the trigger
  // and not from the input.
  ASSERT_TRUE(save(kP, doc));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM page_refs"), 1);
}

// This entry point writes the page and its derived rows but leaves op_log alone; the pin cache
// changes come back in the result instead of being recorded.
TEST_F(Save, BackfillCoreWritesWithoutRecording) {
  auto r = write_page_content(*t.db, kP, para("backfilled"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'backfilled'"), 1);
}

// Two writers racing on one page: the stored document is the payload of the newest operation.
TEST_F(Save, RacingSavesEndWithNewestOperationsPayload) {
  // 1,000 saves in all, 500 from each thread; durability is not what this test is about.
  constexpr int kRounds = 500;
  t.exec("PRAGMA synchronous=OFF");
  auto writer = [&](char who) {
    // Each text is unique, such as "a0" or "b499", so equal documents at the end identify one
    // particular save. A failed assertion here leaves only this thread's lambda, not the test.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(save(kP, para(std::string(1, who) + std::to_string(i))));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto newest = json::parse_strict(t.text(
      "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE doc_id = ? ORDER BY hlc_ts DESC LIMIT 1", {kP}));
  ASSERT_TRUE(newest);
  // Which thread finishes last is not fixed, so the two sides are compared with each other and not
  // with an expected text.
  EXPECT_EQ((*newest)["fields"]["content_json"], t.text("SELECT content_json FROM pages WHERE id = ?", {kP}));
  // Every save but the newest was replaced while unsent.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE doc_id = ?", {kP}), 1);
}

TEST_F(Save, PoisonedLockFailsWithFixedText) {
  {
    auto g = t.db->lock();
    // The mark outlives the guard, which is released at the end of this block; the save then gets
    // as far as taking the lock and fails there.
    g->poison();
  }
  auto r = save(kP, para("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  t.db->clear_poison();
}

// The full-text row is written only when the text or a note it copies differs from the row's: a
// trigger on the engine's stored rows counts every write that reaches them.
TEST_F(Save, SearchRowIsRewrittenOnlyWhenItsTextOrNotesDiffer) {
  t.exec("CREATE TABLE fts_writes (n INTEGER NOT NULL)");
  t.exec("INSERT INTO fts_writes VALUES (0)");
  // SQLite allows no triggers on a virtual table, so they sit on the table where the full-text
  // engine keeps its rows. A TEMP trigger exists only on the connection that created it, so the
  // saves must run on that same connection to be counted.
  for (const char* ev : {"INSERT", "UPDATE", "DELETE"})
    t.exec(fmt::format("CREATE TEMP TRIGGER fts_{0} AFTER {0} ON pages_fts_content BEGIN UPDATE fts_writes SET n = n + 1; END", ev));
  auto writes = [&] { return t.count("SELECT n FROM fts_writes"); };
  auto row = [&] {
    // quote() shows NULL as the word NULL and empty text as two quotes, which the last checks
    // depend on. Without it, a NULL note would turn the whole concatenation into NULL.
    return t.text("SELECT content || '|' || quote(what_shifted) FROM pages_fts WHERE page_id = ?", {kP});
  };
  ASSERT_TRUE(save(kP, para("first light")));
  // Proves that the counter works before the cases below read an unchanged count as "not
  // rewritten".
  ASSERT_GT(writes(), 0);
  struct Case {
    const char* what;
    std::string doc;
    bool rewritten;
    std::string row;
  };
  // The order matters: each case is judged against the row left by the one before it.
  const Case cases[] = {
      {"same document", para("first light"), false, "first light|NULL"},
      // Another document with the same text (a mark added) leaves the row too.
      {"same text", R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","marks":[{"type":"bold"}],"text":"first light"}]}]})",
       false, "first light|NULL"},
      {"changed text", para("second light"), true, "second light|NULL"},
  };
  for (const auto& c : cases) {
    const auto before = writes();
    ASSERT_TRUE(save(kP, c.doc)) << c.what;
    // Only growth is checked, since one rewrite may reach the stored rows more than once, for
    // example as a delete and an insert.
    EXPECT_EQ(writes() > before, c.rewritten) << c.what;
    EXPECT_EQ(row(), c.row) << c.what;
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE page_id = ?", {kP}), 1) << c.what;
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'second'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'first'"), 0);
  // A cleared note leaves '' in the row while the page holds NULL: the same text then still
  // rewrites the row, which copies the page's NULL.
  ASSERT_TRUE(update_what_shifted(*t.db, *t.engine, t.slot, kP, std::string("calm")));
  ASSERT_TRUE(update_what_shifted(*t.db, *t.engine, t.slot, kP, std::nullopt));
  EXPECT_EQ(row(), "second light|''");
  ASSERT_TRUE(save(kP, para("second light")));
  EXPECT_EQ(row(), "second light|NULL");
}

TEST_F(Save, WhatShiftedTrimsOrClears) {
  // Gives the page a search row for the note to land in.
  ASSERT_TRUE(save(kP, para("body")));
  ASSERT_TRUE(update_what_shifted(*t.db, *t.engine, t.slot, kP, std::string("  calmer  ")));
  EXPECT_EQ(t.text("SELECT what_shifted || '|' || what_shifted_complete FROM pages WHERE id = ?", {kP}), "calmer|1");
  // The column filter limits the match to the note, so the word could not be found through the
  // body text.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'what_shifted:calmer'"), 1);
  // Blank text and no text must end alike: NULL and an unset flag on the page, and an empty note
  // in the search row.
  for (const auto& cleared : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    ASSERT_TRUE(update_what_shifted(*t.db, *t.engine, t.slot, kP, cleared));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = ? AND what_shifted IS NULL AND what_shifted_complete = 0", {kP}), 1);
    EXPECT_EQ(t.text("SELECT what_shifted FROM pages_fts WHERE page_id = ?", {kP}), "");
  }
  auto last = json::parse_strict(t.text(
      "SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE doc_id = ? ORDER BY hlc_ts DESC LIMIT 1", {kP}));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["op"], "update_what_shifted");
  EXPECT_TRUE((*last)["fields"]["text"].is_null());
}

}  // namespace
}  // namespace velbrin::commands
