// Day-marker cleanup on continuous-trail documents and the copy of a page onto a new day.
#include "commands/day_pages.h"

#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "json/parse.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Each case lists the document's nodes, the expected count and the indices of the nodes that must
// survive, so a wrong removal shows up even when the count is right.
TEST(DayMarkers, RemovesEarlierEmptyMarkersOnly) {
  const std::string today = "2026-12-15";
  auto marker = [](const char* date) {
    // The date goes in as raw JSON, quotes included, which lets a case pass null or the number 5
    // instead of a string.
    return std::string(R"({"type":"dayMarker","attrs":{"date":)") + date + R"(,"whatMatters":"w"}})";
  };
  const std::string empty_p = R"({"type":"paragraph"})";
  // The \n inside the raw string is a JSON escape, so the parsed text is a space, a newline and a
  // space.
  const std::string blank_p = R"({"type":"paragraph","content":[{"type":"text","text":" \n "}]})";
  const std::string letter_p = R"({"type":"paragraph","content":[{"type":"text","text":"a"}]})";
  const std::string image = R"({"type":"localImage","attrs":{"alt":"x"}})";
  // In the image case the marker goes although the image has an alt text, since that does not
  // count as text. In the case with null and 5 neither date is a string: the first marker is kept
  // by the letter after it, and the second, with nothing after it, is removed, leaving nodes 0 and
  // 1.
  const std::pair<std::vector<std::string>, std::pair<std::int64_t, std::vector<std::size_t>>> cases[] = {
      // (document nodes) -> (removed, indices of the original nodes that remain)
      {{marker("\"2026-12-14\""), empty_p, marker("\"2026-12-15\""), empty_p}, {1, {1, 2, 3}}},
      {{marker("\"2026-12-14\""), blank_p}, {1, {1}}},
      {{marker("\"2026-12-14\""), letter_p}, {0, {0, 1}}},
      {{marker("\"2026-12-14\""), image}, {1, {1}}},
      {{marker("null"), letter_p, marker("5")}, {1, {0, 1}}},
      {{letter_p, marker("\"2026-12-15\"")}, {0, {0, 1}}},
  };
  for (const auto& [nodes, want] : cases) {
    std::string text = R"({"type":"doc","content":[)";
    for (std::size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
    text += "]}";
    auto doc = json::parse_strict(text);
    ASSERT_TRUE(doc);
    // Copied before the call, because the removal changes the document in place and the expected
    // array is built from the original nodes.
    const auto original = (*doc)["content"];
    EXPECT_EQ(remove_empty_day_markers(*doc, today), want.first) << text;
    nlohmann::json expected = nlohmann::json::array();
    for (auto i : want.second) expected.push_back(original[i]);
    EXPECT_EQ((*doc)["content"], expected) << text;
  }
  // A document without a content array is answered with 0 and no error.
  nlohmann::json no_content = {{"type", "doc"}};
  EXPECT_EQ(remove_empty_day_markers(no_content, today), 0);
}

// Two pages share the same document and differ in the mode of their trail, so the mode alone
// explains why one changes and the other does not.
TEST(DayMarkers, CleanupTouchesOnlyContinuousTrailPages) {
  TestDb t;
  t.exec("INSERT INTO lineages (id, name, mode, created_at) VALUES ('c', 'C', 'continuous', 'x'), ('d', 'D', 'discrete', 'x')");
  const std::string doc = R"({"content":[{"attrs":{"date":"2020-01-01"},"type":"dayMarker"},{"type":"paragraph"}],"type":"doc"})";
  t.add_page("cont", "d", 1);
  t.add_page("disc", "d", 2);
  t.add_page("bad", "d", 3);
  t.exec("UPDATE pages SET lineage_id = 'c', content_json = ? WHERE id = 'cont'", {doc});
  t.exec("UPDATE pages SET lineage_id = 'd', content_json = ? WHERE id = 'disc'", {doc});
  // Broken JSON on a continuous trail: the page must be skipped while the command still succeeds
  // and counts the good page.
  t.exec("UPDATE pages SET lineage_id = 'c', content_json = '{oops' WHERE id = 'bad'");
  auto n = cleanup_empty_day_markers(*t.db, [] { return std::string("2026-12-15"); });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = 'cont'"), R"({"content":[{"type":"paragraph"}],"type":"doc"})");
  EXPECT_EQ(t.text("SELECT content_json FROM pages WHERE id = 'disc'"), doc);
  // The timestamp the page was added with is still there, so the row was not rewritten.
  EXPECT_EQ(t.text("SELECT updated_at FROM pages WHERE id = 'disc'"), "2026-01-01T00:00:00+00:00");
  // A second run finds nothing left to remove, which shows that the first one stored its result.
  EXPECT_EQ(*cleanup_empty_day_markers(*t.db, [] { return std::string("2026-12-15"); }), 0);
  // The cleanup stays on the device, so it must leave no operation behind.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
}

TEST(Clone, CopiesDocumentWithoutPinAndBlockIds) {
  TestDb t;
  t.exec("INSERT INTO lineages (id, name, mode, created_at) VALUES ('c', 'C', 'continuous', 'x')");
  t.add_page("src", "2026-01-01", 1);
  // The source is closed and has a what_shifted text, so the checks below can tell a copied field
  // from one that starts fresh.
  t.exec("UPDATE pages SET lineage_id = 'c', what_matters_now = 'go', what_shifted = 'w', is_open = 0, content_json = ? "
         "WHERE id = 'src'",
         {R"({"type":"doc","content":[{"type":"paragraph","attrs":{"pinId":"p1","blockId":"b1","align":"left"},)"
          R"("content":[{"type":"pinRef","attrs":{"pinId":"p2","blockId":"b2"}}]}]})"});
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'src', 1, 't', 'x')");
  // Numbers 1 and 2 are taken on the target day, so the copy must become 3.
  t.add_page("t1", "2026-01-02", 1);
  t.add_page("t2", "2026-01-02", 2);
  auto copy = clone_page_for_new_day(*t.db, *t.engine, t.slot, "src", "2026-01-02");
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(copy->page.page_number, 3);
  EXPECT_EQ(copy->page.lineage_id, "c");
  EXPECT_TRUE(copy->page.is_open);
  EXPECT_FALSE(copy->page.what_shifted);
  EXPECT_FALSE(copy->page.parent_id);
  EXPECT_TRUE(copy->lines.empty());
  // The paragraph loses both ids, while the pinRef node loses its blockId but keeps its pinId,
  // which is what it refers to. The keys come out in sorted order.
  EXPECT_EQ(copy->page.content_json,
            R"({"content":[{"attrs":{"align":"left"},"content":[{"attrs":{"pinId":"p2"},"type":"pinRef"}],"type":"paragraph"}],"type":"doc"})");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%\"source_page_id\":\"src\"%clone_page_for_new_day%'"), 1);
  // With a source document that does not parse, the copy succeeds without one. It gets number 2
  // because the source itself holds number 1 on that day.
  t.exec("UPDATE pages SET content_json = 'nope' WHERE id = 'src'");
  auto again = clone_page_for_new_day(*t.db, *t.engine, t.slot, "src", "2026-01-01");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page.page_number, 2);
  EXPECT_FALSE(again->page.content_json);
  // An unknown source fails at the first read, before a row is inserted.
  EXPECT_EQ(clone_page_for_new_day(*t.db, *t.engine, t.slot, "zz", "d").error().message, "Query returned no rows");
}

}  // namespace
}  // namespace velbrin::commands
