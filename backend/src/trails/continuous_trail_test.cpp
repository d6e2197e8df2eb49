/*
 * Tests the continuous trail calls on databases filled by the test_support helpers: the choice of
 * the canonical page, a save with its operations, pins and stamps, the refusals of a merge, its
 * result, and its rollback. Each test builds its own Env, so no rows carry over between tests,
 * while within one test the steps build on each other and their order counts. Stored rows are read
 * back with SQL, and recorded operations and nudges are taken from the Env.
 */
#include "trails/continuous_trail.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "commands/document_walk.h"
#include "models/answers.h"
#include "time/time.h"
#include "trails/test_support.h"

namespace velbrin::trails {

using commands::json_nesting_exceeds;
namespace {

using nlohmann::json;
using trails::testing::add_page;
using trails::testing::add_pin;
using trails::testing::add_trail;
using trails::testing::Env;

// Gives text for either outcome, so a call that unexpectedly succeeds shows up as <ok> in the
// comparison instead of having an error read that it does not hold.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message; }
using Opt = std::optional<std::string>;

std::string para(const std::string& text) {
  return json{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}.dump();
}
// Takes the nodes as JSON texts and parses them, so that they land in the array as objects and not
// as strings. dump writes compact text with sorted keys, which lets tests compare stored documents
// as strings.
std::string doc_of(const std::vector<std::string>& nodes) {
  json d{{"type", "doc"}, {"content", json::array()}};
  for (const auto& n : nodes) d["content"].push_back(json::parse(n));
  return d.dump();
}

TEST(ContinuousTrail, CanonicalPageIsTheEarliestOfAContinuousTrail) {
  Env env;
  add_trail(env, "D");
  add_trail(env, "C", std::nullopt, "continuous");
  add_trail(env, "E", std::nullopt, "continuous");
  add_page(env, "d1", "D");
  add_page(env, "c2", "C", 2, "2024-01-02T00:00:00+00:00");
  // Three ways to have no canonical page: D has a page but is not continuous, E is continuous but
  // has no page, and nope does not exist.
  for (const char* id : {"D", "E", "nope"}) EXPECT_EQ(get_canonical_trail_page(*env.db, id).value(), std::nullopt) << id;
  EXPECT_EQ(get_canonical_trail_page(*env.db, "C").value()->page.id, "c2");
  // c1 is added after c2 and joins the trail later, but its created_at is a day earlier, so the
  // answer moves from c2 to c1.
  add_page(env, "c1", std::nullopt, 3, "2024-01-01T00:00:00+00:00");
  env.exec("UPDATE pages SET lineage_id = 'C' WHERE id = 'c1'");
  EXPECT_EQ(get_canonical_trail_page(*env.db, "C").value()->page.id, "c1");
}

TEST(ContinuousTrail, SaveStoresRecordsAndRefreshesPins) {
  Env env;
  add_trail(env, "C", std::nullopt, "continuous");
  add_page(env, "p", "C");
  add_pin(env, "pin", "C", "p", "old");
  const std::string pinned = json{{"type", "paragraph"},
                                  {"attrs", {{"pinId", "pin"}}},
                                  {"content", {{{"type", "text"}, {"text", "kept"}}}}}
                                 .dump();
  const std::string doc = doc_of({pinned, para("hello")});
  // The page belongs to C, yet the save names other-trail: the operation checked below carries the
  // id as given.
  ASSERT_TRUE(save_trail_content(*env.db, *env.engine, env.slot, "other-trail", "p", doc));
  EXPECT_EQ(env.opt_text("SELECT content_json FROM pages WHERE id = 'p'"), doc);
  EXPECT_NE(env.opt_text("SELECT content FROM pages_fts WHERE page_id = 'p'")->find("hello"), std::string::npos);
  EXPECT_TRUE(env.nudged());
  auto ops = env.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, "page_blob");
  EXPECT_EQ(ops[0].stream, 1);
  EXPECT_EQ(ops[0].doc_id, "p");
  EXPECT_EQ(Env::unstamped(ops[0]), (json{{"op", "save_trail_content"}, {"page_id", "p"},
                                          {"fields", {{"lineage_id", "other-trail"}, {"content_json", doc}}}}));
  EXPECT_EQ(ops[1].kind, "pin_op");
  EXPECT_EQ(Env::unstamped(ops[1])["op"], "update_pin_content");
  EXPECT_NE(env.opt_text("SELECT content FROM shared_objects WHERE id = 'pin'"), "old");
  // The page write raises the row's stamps to the content save's own: the row and content stamps
  // only, the other fields' stamps untouched.
  const std::int64_t stamp = env.count("SELECT hlc_ts FROM op_log WHERE op_kind = 'page_blob'");
  EXPECT_GT(stamp, 0);
  EXPECT_EQ(env.count("SELECT applied_hlc_ts FROM pages WHERE id = 'p'"), stamp);
  EXPECT_EQ(env.count("SELECT hlc_content FROM pages WHERE id = 'p'"), stamp);
  EXPECT_EQ(env.count("SELECT hlc_focus + hlc_shifted + hlc_lineage FROM pages WHERE id = 'p'"), 0);
  // A stamp already ahead of the save (a newer change merged in) is never lowered.
  env.exec("UPDATE pages SET applied_hlc_ts = ?1, hlc_content = ?1 WHERE id = 'p'", {INT64_MAX});
  // INT64_MAX is the largest value the column can hold, so the new save's stamp cannot be above it
  // and both stamps must stay.
  ASSERT_TRUE(save_trail_content(*env.db, *env.engine, env.slot, "other-trail", "p", doc));
  EXPECT_EQ(env.count("SELECT applied_hlc_ts FROM pages WHERE id = 'p'"), INT64_MAX);
  EXPECT_EQ(env.count("SELECT hlc_content FROM pages WHERE id = 'p'"), INT64_MAX);
  // Put back to 0 so that the saves below meet a row whose stamps are behind theirs again.
  env.exec("UPDATE pages SET applied_hlc_ts = 0, hlc_content = 0 WHERE id = 'p'");

  ASSERT_TRUE(save_trail_content(*env.db, *env.engine, env.slot, "C", "p", "not json"));
  EXPECT_EQ(env.opt_text("SELECT content_json FROM pages WHERE id = 'p'"), "not json");
  EXPECT_EQ(env.opt_text("SELECT content FROM pages_fts WHERE page_id = 'p'"), "");
  const auto n = env.ops().size();
  // Reading the flag also clears it; without this call the nudges of the earlier saves would still
  // show in the check after the failed save.
  env.nudged();
  EXPECT_EQ(err(save_trail_content(*env.db, *env.engine, env.slot, "C", "nope", doc)), "Query returned no rows");
  // The operation is recorded ahead of the page write, so an unchanged count means that nothing
  // recorded by the failed save stays.
  EXPECT_EQ(env.ops().size(), n);
  EXPECT_FALSE(env.nudged());
  env.expect_payloads_canonical();
}

TEST(ContinuousTrail, AppendRefusals) {
  Env env;
  add_trail(env, "D");
  add_trail(env, "C", std::nullopt, "continuous");
  add_trail(env, "C2", std::nullopt, "continuous");
  add_trail(env, "Empty", std::nullopt, "continuous");
  add_page(env, "canon", "C");
  add_page(env, "other", "C2", 2);
  add_page(env, "free", std::nullopt, 3);
  // The cases follow the order of the checks: the target's mode, the source's trail, the canonical
  // page, then the source page itself, whose absence is noticed last.
  struct Case {
    std::string source, trail, error;
  } cases[] = {{"free", "D", "lineage_not_continuous"},
               {"free", "nope", "lineage_not_continuous"},
               {"other", "C", "source_is_continuous_canonical"},
               {"free", "Empty", "canonical_missing"},
               {"nope", "C", "Query returned no rows"}};
  for (const auto& c : cases) EXPECT_EQ(err(append_page_to_canonical(*env.db, c.source, c.trail)), c.error) << c.source;
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM pages"), 3);
  // The canonical page merged into itself succeeds and is handed back untouched: its absent
  // content stays absent instead of becoming an empty document.
  auto same = append_page_to_canonical(*env.db, "canon", "C");
  ASSERT_TRUE(same) << err(same);
  EXPECT_EQ(same->page.content_json, std::nullopt);
  EXPECT_TRUE(env.ops().empty());
}

TEST(ContinuousTrail, AppendMergesUnderOneDayMarker) {
  Env env;
  const std::string today = time::today_local();
  add_trail(env, "C", std::nullopt, "continuous");
  add_trail(env, "D");
  // The canonical text does not parse, so the first merge starts from an empty document and
  // replaces it.
  add_page(env, "canon", "C", 1, "2024-01-01T00:00:00+00:00", "2024-01-01", "not json");
  add_page(env, "s1", "D", 2, "2024-01-02T00:00:00+00:00", "2024-01-02", doc_of({para("one")}));
  add_page(env, "s2", std::nullopt, 3, "2024-01-03T00:00:00+00:00", "2024-01-03", doc_of({para("two")}));
  add_page(env, "blank", std::nullopt, 4, "2024-01-04T00:00:00+00:00", "2024-01-04", doc_of({}));
  env.exec("UPDATE pages SET what_matters_now = ' focus ' WHERE id = 's1'");
  // Children threaded below s1, its lines, markers and blocks, and a global pin taken from it.
  add_page(env, "thread", std::nullopt, 5, "2024-01-05T00:00:00+00:00", "2024-01-05");
  env.exec("UPDATE pages SET parent_id = 's1' WHERE id = 'thread'");
  env.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 's1', 1, 't', 'x')");
  env.exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m', 's1', 'x')");
  env.exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b', 's1', 'list', 1, 'x')");
  env.exec("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('bi', 'b', 't', 1, 'x')");
  add_pin(env, "g", std::nullopt, "s1", "c", "closed");

  auto r1 = append_page_to_canonical(*env.db, "s1", "C");
  ASSERT_TRUE(r1) << err(r1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM pages WHERE id = 's1'"), 0);
  EXPECT_EQ(env.opt_text("SELECT parent_id FROM pages WHERE id = 'thread'"), std::nullopt);
  for (const char* t : {"lines", "session_markers", "blocks"})
    EXPECT_EQ(env.count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE page_id = 's1'"), 0) << t;
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM block_items"), 0);
  EXPECT_EQ(env.opt_text("SELECT source_page_id || ' ' || lineage_id FROM shared_objects WHERE id = 'g'"), "canon C");
  const json marker{{"type", "dayMarker"}, {"attrs", {{"date", today}, {"whatMatters", " focus "}}}};
  EXPECT_EQ(json::parse(*r1->page.content_json), json::parse(doc_of({marker.dump(), para("one")})));
  EXPECT_EQ(*r1->page.content_json, json::parse(*r1->page.content_json).dump());  // sorted, compact

  // The marker for today is already there, so only the paragraph is added, after the one from s1.
  auto r2 = append_page_to_canonical(*env.db, "s2", "C");
  ASSERT_TRUE(r2) << err(r2);
  EXPECT_EQ(json::parse(*r2->page.content_json), json::parse(doc_of({marker.dump(), para("one"), para("two")})));
  const auto before = r2->page.updated_at;
  auto r3 = append_page_to_canonical(*env.db, "blank", "C");
  ASSERT_TRUE(r3) << err(r3);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM pages WHERE id = 'blank'"), 0);
  EXPECT_EQ(json::parse(*r3->page.content_json), json::parse(*r2->page.content_json));
  EXPECT_NE(env.opt_text("SELECT content FROM pages_fts WHERE page_id = 'canon'")->find("two"), std::string::npos);
  // A page holding only a block without text (a chart) is writing: its block joins the document.
  const std::string chart = json{{"type", "chart"}, {"attrs", {{"kind", "mindmap"}}}}.dump();
  // Once a page counts as having content, its nodes are taken over as they are, so the empty
  // paragraph after the chart comes along too.
  add_page(env, "chart", std::nullopt, 6, "2024-01-06T00:00:00+00:00", "2024-01-06", doc_of({chart, json{{"type", "paragraph"}}.dump()}));
  auto r4 = append_page_to_canonical(*env.db, "chart", "C");
  ASSERT_TRUE(r4) << err(r4);
  EXPECT_EQ(json::parse(*r4->page.content_json),
            json::parse(doc_of({marker.dump(), para("one"), para("two"), chart, json{{"type", "paragraph"}}.dump()})));
  EXPECT_TRUE(env.ops().empty());
  EXPECT_FALSE(env.nudged());
}

TEST(ContinuousTrail, AppendRollsBackAndRefusesDeepDocuments) {
  Env env;
  add_trail(env, "C", std::nullopt, "continuous");
  add_page(env, "canon", "C", 1, "2024-01-01T00:00:00+00:00", "2024-01-01", doc_of({}));
  add_page(env, "s", std::nullopt, 2, "2024-01-02T00:00:00+00:00", "2024-01-02", doc_of({para("x")}));
  add_pin(env, "q", std::nullopt, "s");
  // The trigger fails the DELETE, which runs after the pin was moved to the canonical page. ABORT
  // undoes only its own statement, so finding the pin on s again proves that the ROLLBACK ran.
  env.exec("CREATE TRIGGER refuse BEFORE DELETE ON pages BEGIN SELECT RAISE(ABORT, 'no delete'); END");
  EXPECT_EQ(err(append_page_to_canonical(*env.db, "s", "C")), "no delete");
  EXPECT_EQ(env.opt_text("SELECT source_page_id FROM shared_objects WHERE id = 'q'"), "s");
  EXPECT_EQ(env.opt_text("SELECT content_json FROM pages WHERE id = 'canon'"), doc_of({}));
  env.exec("DROP TRIGGER refuse");

  // 100000 nested arrays, properly closed, so the document is refused for its depth and not for a
  // syntax error.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::string deep_doc = R"({"type":"doc","content":[)" + deep + "]}";
  env.exec("UPDATE pages SET content_json = ? WHERE id = 's'", {deep_doc});
  EXPECT_EQ(err(append_page_to_canonical(*env.db, "s", "C")), "document nested too deeply");
  EXPECT_EQ(err(save_trail_content(*env.db, *env.engine, env.slot, "C", "canon", deep_doc)),
            "document nested too deeply");
  // 513 braces against a limit of 512 is one too many, and the scan counts them although none is
  // closed.
  EXPECT_TRUE(json_nesting_exceeds(std::string(513, '{'), 512));
  // The real nesting is 2, the array and the object in it, which a limit of 2 allows. Brackets
  // inside strings do not count; if they did, "[[[[" would already bring the depth to 5.
  EXPECT_FALSE(json_nesting_exceeds(R"(["[[[[", {"a": "}}}}"}])", 2));
}

}  // namespace
}  // namespace velbrin::trails
