// Searching pages against an independent full-text engine (Python's sqlite3 with FTS5 over a
// plaintext copy of the database), and the mention lookups and backlinks.
#include "commands/page_search.h"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/days.h"
#include "commands/page_content.h"
#include "commands/shared.h"
#include "commands/test_support.h"
#include "json/parse.h"
#include "search/fts_query.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Builds the JSON text of a document with one paragraph per entry, each holding a single text
// node. The innermost extra pair of braces makes "content" an array with one object in it, the
// shape the Python walk below descends through.
std::string doc_of(const std::vector<std::string>& texts) {
  nlohmann::json d = {{"type", "doc"}, {"content", nlohmann::json::array()}};
  for (const auto& t : texts)
    d["content"].push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", t}}}}});
  return d.dump();
}

// gtest builds a new fixture for each test, so every test starts with its own TestDb and the ids
// "a", "b" and so on can be reused.
class Search : public ::testing::Test {
 protected:
  TestDb t;
  // Stores a page through save_page_content, so the tests that use it also cover the indexing done
  // on save. The note goes into the row before the save runs. An ASSERT that fails here leaves
  // only this helper; the calling test carries on.
  void page(const std::string& id, const std::string& date, int n, const std::vector<std::string>& texts,
            const std::optional<std::string>& note = std::nullopt) {
    t.add_page(id, date, n);
    if (note) t.exec("UPDATE pages SET what_matters_now = ? WHERE id = ?", {*note, id});
    ASSERT_TRUE(save_page_content(*t.db, *t.engine, t.slot, id, doc_of(texts), std::nullopt));
  }
  // Returns the hit ids in answer order. A failed search is recorded as a test failure and gives
  // an empty list, so the caller can still compare and go on to the next query.
  std::vector<std::string> ids(const std::string& q) {
    auto r = search_pages(*t.db, q);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.id);
    return out;
  }
};

// Saves pages through the command, has Python build its own index from the stored documents, and
// compares the ids query by query, order included.
TEST_F(Search, SameHitsAsPythonFts5OnPlaintextCopy) {
  page("a", "2026-01-01", 1, {"Hello world", "the harbour at dawn"});
  page("b", "2026-01-01", 2, {"hello again, WORLDLY friend"});
  page("c", "2026-02-01", 1, {"can-do spirit", "Größe café"}, std::string("near the end"));
  page("d", "2026-03-01", 1, {"quotes \"inside\" and * stars", "NEAR(content)"});
  page("e", "2026-03-01", 2, {"日本語 text", "x² squared"});
  page("f", "2026-04-01", 1, {"unparsable later"});
  // The second save replaces a valid document with text that does not parse, and must still
  // succeed. The script indexes such a page with empty text, so the query "unparsable" has to
  // miss: the words of the first save may not linger in the index.
  ASSERT_TRUE(save_page_content(*t.db, *t.engine, t.slot, "f", "{broken", std::nullopt));
  // The script cuts a query at every character that is not a letter, digit or other word
  // character, and at "_", then requires all terms, the last one as a prefix. "hello wor" becomes
  // "hello" AND "wor"*, which finds a (world) and b (WORLDLY), answered as b, a because b has the
  // higher page number on the same date. Operators such as NEAR, ^ and - thus count as plain words
  // or separators.
  const std::vector<std::string> queries = {
      "hello",     "hello wor", "wor",          "h",          "can-do",   "\"inside\"", "content:near", "NEAR",
      "stars *",   "café",      "gröss",        "Größe",      "日本語",   "x²",         "end near",     "unparsable",
      "the",       "WORLD",     "friend hello", "dawn harb",  "a\"b",     "^hello",     "-spirit",      "zzz"};
  const auto copy = t.dir / "plain-copy.db";
  // VACUUM INTO writes a standalone snapshot that another process can open. SQLite refuses a
  // target file that already has content, so the name must be unused in this directory.
  t.exec("VACUUM INTO '" + copy.string() + "'");
  const auto script = t.dir / "fts.py";
  {
    // The block closes the stream, which flushes the script to disk before Python is started.
    std::ofstream py(script);
    // The PY delimiter is needed because the script itself contains a parenthesis followed by a
    // quote, which would end a plain raw string. The script fills its index from content_json and
    // the note columns, not from pages_fts, so a mistake made while indexing shows up as well as
    // one made while searching.
    py << R"PY(
import json, re, sqlite3, sys
src = sqlite3.connect(sys.argv[1])
mem = sqlite3.connect(":memory:")
mem.execute("CREATE VIRTUAL TABLE f USING fts5(page_id UNINDEXED, content, what_matters_now, what_shifted, voice_memo_transcript)")
def walk(v, out):
    if isinstance(v, list):
        for e in v: walk(e, out)
    elif isinstance(v, dict):
        if isinstance(v.get("text"), str): out.append(v["text"])
        a = v.get("attrs")
        if isinstance(a, dict):
            for k in ("blockTitle", "filename", "alt"):
                if isinstance(a.get(k), str) and a[k].strip(): out.append(a[k].strip())
        if isinstance(v.get("content"), list):
            for e in v["content"]: walk(e, out)
order = {}
for pid, date, num, cj, wmn, ws, vt in src.execute("SELECT id, date, page_number, content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages"):
    try: pieces = []; walk(json.loads(cj), pieces); text = "\n".join(pieces)
    except Exception: text = ""
    mem.execute("INSERT INTO f VALUES (?,?,?,?,?)", (pid, text, wmn, ws, vt))
    order[pid] = (date, num)
for q in json.load(open(sys.argv[2], encoding="utf-8")):
    terms = [t for t in re.split(r"[^\w]|_", q) if t]
    if not terms: print("[]"); continue
    expr = " AND ".join('"' + t.replace('"', '""') + '"' for t in terms) + "*"
    hits = {r[0] for r in mem.execute("SELECT page_id FROM f WHERE f MATCH ?", (expr,))}
    print(json.dumps(sorted(hits, key=lambda p: order[p], reverse=True)))
)PY";
  }
  {
    // The queries travel in a file because they hold quotes, asterisks and carets that the shell
    // would otherwise interpret.
    std::ofstream qs(t.dir / "queries.json");
    qs << nlohmann::json(queries).dump();
  }
  const std::string out =
      testing::run("python3 " + script.string() + " " + copy.string() + " " + (t.dir / "queries.json").string());
  std::istringstream lines(out);
  std::string line;
  // Pairs output with input: the script prints exactly one JSON array per query, in the order of
  // the list, even for a query without terms.
  std::size_t i = 0;
  std::size_t nonempty = 0;
  while (std::getline(lines, line)) {
    // Stops before queries[i] could be read past its end if the script prints extra lines.
    ASSERT_LT(i, queries.size());
    auto want = json::parse_strict(line);
    ASSERT_TRUE(want) << line;
    const auto got = ids(queries[i]);
    EXPECT_EQ(nlohmann::json(got), *want) << "query: " << queries[i];
    nonempty += got.empty() ? 0 : 1;
    ++i;
  }
  // Catches a script that stopped early. With no output at all the loop would not run once and
  // nothing in it would fail.
  EXPECT_EQ(i, queries.size());
  EXPECT_GE(nonempty, queries.size() / 2);  // the table exercises hits, not only misses
}

TEST_F(Search, SummariesCarryPreviewAndZeroCounts) {
  page("a", "2026-01-01", 1, {"alpha"});
  page("b", "2026-01-02", 1, {"alpha beta"});
  // Inserted from position 5 down to 1, so the expected preview l1, l2, l3 proves sorting by
  // position, not by insertion, and a cut at three while line_count still reports 5.
  for (int i = 5; i >= 1; --i)
    t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, 'a', ?, ?, 'x')",
           {"l" + std::to_string(i), i, "l" + std::to_string(i)});
  t.exec("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('b', 'a', 'x')");
  auto r = search_pages(*t.db, "alpha");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "b");
  EXPECT_EQ((*r)[1].line_count, 5);
  EXPECT_EQ((*r)[1].preview_lines, (std::vector<std::string>{"l1", "l2", "l3"}));
  // Stays 0 although page_refs holds a link from b to a: search summaries do not count backlinks.
  EXPECT_EQ((*r)[1].backlink_count, 0);
  EXPECT_TRUE((*r)[0].preview_lines.empty());
  // A query made only of separators has no term to look for; that is a successful empty answer,
  // not an error.
  auto none = search_pages(*t.db, " ,;- ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An index row whose page is gone is skipped.
  t.exec("INSERT INTO pages_fts (page_id, content) VALUES ('ghost', 'alpha')");
  EXPECT_EQ(search_pages(*t.db, "alpha")->size(), 2u);
}

TEST_F(Search, BatchedReadsEqualThePerPageReads) {
  // More pages with lines than one chunk of bound ids; lines stored out of position order; several
  // pages per date; an index row without its page.
  t.exec("BEGIN");
  for (int i = 0; i < 360; ++i) {  // 300 of them with lines
    const std::string id = "p" + std::to_string(i);
    // Each date and page number pair is unique, which keeps the newest-first order unambiguous: i
    // = 45 gives 2026-01-15, page 3. The 20 dates get 18 pages each.
    t.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now) VALUES "
           "(?, ?, ?, 'c', 'u', ?, ?)",
           {id, "2026-01-" + std::to_string(10 + i % 20), 1 + i / 20, doc_of({"common " + id}),
            i % 3 ? db::Param(nullptr) : db::Param("note " + id)});
    // The page was inserted directly, without save_page_content, so its index row is written by
    // hand.
    t.exec("INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {id, "common " + id});
    for (int k = i % 6; k > 0; --k)
      t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')",
             {id + "-" + std::to_string(k), id, 10 * k, id + " line " + std::to_string(k)});
  }
  t.exec("INSERT INTO pages_fts (page_id, content) VALUES ('ghost', 'common')");
  t.exec("COMMIT");
  // The expected answer, built the slow way: one read_page and one focus_list_summary for each
  // matching id, in match order.
  std::vector<models::PageSummary> want;
  {
    // The functions taking a connection need the lock held by the caller. The guard ends with this
    // block, before search_pages is handed the same handle.
    auto g = t.db->lock();
    ASSERT_TRUE(g);
    auto matched = search::query_matching_page_ids(g->conn(), *search::build_fts_query("common"));
    ASSERT_TRUE(matched);
    for (const auto& id : *matched) {
      auto page = read_page(g->conn(), id);
      ASSERT_TRUE(page) << id;
      want.push_back(*focus_list_summary(g->conn(), *page));
    }
  }
  auto got = search_pages(*t.db, "common");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 360u);
  // Comparing the serialized answers covers the order of the pages and every field that is written
  // out, nulls included.
  EXPECT_EQ(models::answer_text(*got), models::answer_text(want));
  // The first hit is p359 (2026-01-29, page 18). It has 359 % 6 = 5 lines, of which the preview
  // keeps three.
  EXPECT_EQ(got->at(0).preview_lines.size(), 3u);
}

TEST_F(Search, WindowsAreSlicesOfTheFullAnswerWithSnippetsInsteadOfDocuments) {
  // 130 matching pages over fewer dates (several pages a date), long documents, some lines, one
  // page matched only by its note, and pages that do not match.
  std::string filler;
  // Adds about 3,900 bytes to each document, so a snippet is clearly distinguishable from the
  // whole text.
  for (int w = 0; w < 400; ++w) filler += " filler" + std::to_string(w);
  t.exec("BEGIN");
  for (int i = 0; i < 140; ++i) {
    const std::string id = "p" + std::to_string(i);
    // False for i = 13, 27, .. 139, ten pages in all, which leaves 130 matches out of 140. Page p7
    // counts as a hit but gets plain text, since only its note matches.
    const bool hit = i % 14 != 13;
    const std::string text = (hit && i != 7 ? "before harbour" + std::to_string(i) + " after" : "plain words") + filler;
    t.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now) VALUES "
           "(?, ?, ?, 'c', 'u', ?, ?)",
           {id, "2026-02-" + std::to_string(10 + i % 15), 1 + i / 15, doc_of({text}),
            i == 7 ? db::Param("harbour view") : db::Param(nullptr)});
    t.exec("INSERT INTO pages_fts (page_id, content, what_matters_now) VALUES (?, ?, ?)",
           {id, text, i == 7 ? db::Param("harbour view") : db::Param(nullptr)});
    for (int k = i % 4; k > 0; --k)
      t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')",
             {id + "-" + std::to_string(k), id, k, "line " + std::to_string(k)});
  }
  t.exec("COMMIT");
  auto all = search_pages(*t.db, "harb");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 130u);
  // offset and limit are the arguments; from and count name the slice of the full answer that must
  // come back.
  struct Case {
    std::int64_t offset, limit;
    std::size_t from, count;
  };
  // With 130 matches, offset 100 leaves 30. Limit 0 falls back to 50, offset -5 is taken as 0,
  // offset 130 is just past the end and 129 is the last match.
  for (const Case c : {Case{0, 50, 0, 50}, Case{50, 50, 50, 50}, Case{100, 50, 100, 30}, Case{0, 0, 0, 50},
                       Case{-5, 3, 0, 3}, Case{130, 50, 0, 0}, Case{129, 1, 129, 1}}) {
    auto w = search_pages_window(*t.db, "harb", c.offset, c.limit);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(w->size(), c.count) << c.offset << "+" << c.limit;
    for (std::size_t i = 0; i < c.count; ++i) {
      models::PageSummary want = (*all)[c.from + i];
      // The document is the one field a window leaves out; everything else in the summary must
      // equal the full search.
      want.content_json.reset();
      const auto& got = (*w)[i];
      EXPECT_EQ(got.summary, want) << i;
      // The extract holds the matching word and is far shorter than the document.
      const std::string word = got.summary.id == "p7" ? "harbour view" : "harbour";
      EXPECT_NE(got.snippet.find(word), std::string::npos) << got.summary.id << ": " << got.snippet;
      EXPECT_LT(got.snippet.size(), 300u) << got.summary.id;
    }
  }
  auto none = search_pages_window(*t.db, " ;; ", 0, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // "view" occurs only in the note of p7. Since j is const, looking up a key requires it to exist:
  // content_json has to be written as null, not omitted.
  const auto text = models::answer_text(*search_pages_window(*t.db, "view", 0, 50));
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(j[0]["content_json"].is_null());
  EXPECT_EQ(j[0]["id"], "p7");
  EXPECT_TRUE(j[0]["snippet"].is_string());
}

// The extract of a long page: the text around the first match however far into the text it
// stands (around the points where a long text is read in pieces, 8 KiB and its doublings), and the
// start of the text when only a note matches. Filler words are "w0" .. "wN", six bytes apart
// from w1000 on, so the words around the match and their places are known.
TEST_F(Search, SnippetsOfLongTexts) {
  auto filler = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
  };
  auto words = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
  };
  const std::string head = filler(0, 1000);  // 4,889 bytes
  struct Case {
    const char* name;
    int needle_at;   // the filler word the match stands after
    int total;       // filler words in all
  };
  // The match starts at byte 4,890 + 6 * (needle_at - 999). For 1549 that is 4,890 + 3,300 =
  // 8,190, so the ten-byte word straddles 8,192; for 2914 it is 16,380, straddling 16,384.
  const Case cases[] = {
      {"early", 1010, 3000},
      {"words after it cross the first piece", 1540, 6000},  // the match at byte 8,136
      {"across the first piece", 1549, 6000},                 // bytes 8,190 .. 8,200
      {"words after it cross the second piece", 2907, 6000},  // at byte 16,338
      {"across the second piece", 2914, 6000},                // bytes 16,380 .. 16,390
      {"deep", 5900, 8000},
      {"near the end", 7990, 7993},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "long" + std::to_string(n);
    const std::string text = head + " " + filler(1000, c.needle_at + 1) + " Needlework " + filler(c.needle_at + 1, c.total);
    // The row has no document, so the snippet can only come from the indexed text. The id takes n
    // before the increment and the page number takes it after: long0 is page 1.
    t.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, '2026-05-01', ?, 'c', 'u')",
           {id, ++n});
    t.exec("INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {id, text});
    auto w = search_pages_window(*t.db, "needlew", 0, 50);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(w->size(), 1u);
    // An extract of 16 words is four before the match, the match itself and up to eleven after it.
    // For needle_at 7990 and total 7993 only w7991 and w7992 follow; the window is not moved back
    // to fill up, and no closing ellipsis is expected.
    const int after = std::min(c.total, c.needle_at + 12);
    std::string want = "\u2026" + words(c.needle_at - 3, c.needle_at + 1) + " Needlework " + words(c.needle_at + 1, after);
    if (after < c.total) want += "\u2026";
    EXPECT_EQ((*w)[0].snippet, want);
    // Without this the next case would find the earlier text too, and the size check of 1 would
    // fail.
    t.exec("DELETE FROM pages_fts WHERE page_id = ?", {id});
  }
  // Only the note matches: the extract is the note; a match in the last word of a long text.
  t.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('n', '2026-05-02', 1, 'c', 'u')");
  t.exec("INSERT INTO pages_fts (page_id, content, what_matters_now) VALUES ('n', ?, 'the Harbour note')",
         {filler(0, 5000)});
  auto note = search_pages_window(*t.db, "harbour", 0, 50);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->size(), 1u);
  // The search ignores case but the extract keeps the stored spelling. The whole note fits, so
  // neither end has an ellipsis.
  EXPECT_EQ((*note)[0].snippet, "the Harbour note");
  auto start = search_pages_window(*t.db, "w4999", 0, 50);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->size(), 1u);
  EXPECT_EQ((*start)[0].snippet, "\u2026" + words(4995, 5000));
}

TEST_F(Search, MentionLookupsAndBacklinks) {
  t.exec("INSERT INTO lineages (id, name, mode, created_at) VALUES ('L', 'Planning', 'continuous', 'x')");
  page("a", "2026-01-01", 1, {"x"}, std::string("ordinary plan"));
  page("b", "2026-01-02", 1, {"y"});
  t.exec("UPDATE pages SET lineage_id = 'L' WHERE id = 'b'");
  auto m = get_page_for_mention(*t.db, "a");
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->what_matters_now, "ordinary plan");
  EXPECT_FALSE((*m)->lineage_mode);
  // Two layers of result: the call succeeds, and the optional inside it is empty because no page
  // has the id.
  auto missing = get_page_for_mention(*t.db, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The query is trimmed and compared without regard to case: a matches by its note "ordinary
  // plan", b by its trail name "Planning". A limit of 0 does not mean no results.
  auto found = search_pages_for_mention(*t.db, "  PLAN ", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
  // A blank query matches every page, so only the limit reduces the two pages to one.
  auto limited = search_pages_for_mention(*t.db, "   ", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  const std::string ref = R"({"type":"pageRef","attrs":{"targetId":"a"}})";
  // Three references to a in one document must still list b once. Page a then refers to itself,
  // and the single expected result shows that a page is not its own backlink.
  ASSERT_TRUE(save_page_content(*t.db, *t.engine, t.slot, "b", "{\"content\":[" + ref + "," + ref + "," + ref + "]}", std::nullopt));
  ASSERT_TRUE(save_page_content(*t.db, *t.engine, t.slot, "a", "{\"content\":[" + ref + "]}", std::nullopt));
  auto back = get_backlinks_for_page(*t.db, "a");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].page_id, "b");
  EXPECT_EQ((*back)[0].lineage_mode, "continuous");
  t.exec("UPDATE pages SET content_json = NULL WHERE id = 'a'");
  // A page without a document reads as empty text, while an unknown id is an error; callers can
  // tell the two apart.
  EXPECT_EQ(*load_page_content_for_modal(*t.db, "a"), "");
  EXPECT_EQ(load_page_content_for_modal(*t.db, "nope").error().message, "Query returned no rows");
}

}  // namespace
}  // namespace velbrin::commands
