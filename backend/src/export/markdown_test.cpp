// The native Markdown writer against the front end's own writer: the same documents (a corpus of
// hand-written cases and documents drawn by a seeded generator from every node and mark type)
// must give the same bytes. Then what only the native writer does: documents the front end's
// writer would lose text of, and stored text that is not a document.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export/js_values.h"
#include "export/markdown.h"
#include "export/stored_document.h"
#include "export/test_support.h"

namespace velbrin::export_ {
namespace {

using testing::run;
using testing::shell_quoted;

std::string markdown_of_stored(const std::string& page_id, const std::string& content_json) {
  const std::string body = page_markdown(page_id, content_json);
  return body.empty() ? "\n" : body;  // the front end's body of a page without writing
}

TEST(MarkdownWriterTest, SameBytesAsTheFrontEndsWriter) {
  const std::string source = VELBRIN_SOURCE_DIR;
  const auto ran = run("node " + shell_quoted(source + "/backend/src/export/testdata/markdown_reference.mjs") + " " +
                       shell_quoted(source + "/frontend") + " " +
                       shell_quoted(source + "/backend/src/export/testdata/markdown_corpus.json") + " 600 47");
  ASSERT_EQ(ran.status, 0) << ran.out.substr(0, 2000);
  const auto cases = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(cases.is_array()) << ran.out.substr(0, 2000);
  ASSERT_GT(cases.size(), 600u);
  int differing = 0;
  for (const auto& c : cases) {
    const std::string want = c["markdown"].get<std::string>();
    const std::string got = markdown_of_stored(c["page_id"].get<std::string>(), c["content_json"].get<std::string>());
    if (got == want) continue;
    if (++differing <= 3) {
      ADD_FAILURE() << c["name"].get<std::string>() << "\n--- stored:\n"
                    << c["content_json"].get<std::string>() << "\n--- front end:\n"
                    << want << "\n--- native:\n"
                    << got;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << cases.size() << " documents";
}

TEST(MarkdownWriterTest, TextTheFrontEndsWriterHasNoFormForIsKept) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::pair<std::string, std::string>> cases = {
      // nodes of a newer version, holding inline text or blocks
      {R"({"type":"doc","content":[{"type":"callout","content":[{"type":"text","text":"from a newer version"}]}]})",
       "from a newer version\n"},
      {R"({"type":"doc","content":[{"type":"panel","content":[{"type":"paragraph","content":[{"type":"text","text":"inner a"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"inner b"}]}]}]})",
       "inner a\n\ninner b\n"},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a "},{"type":"mention","content":)"
       R"([{"type":"text","text":"Bo"}]},{"type":"emoji","text":"*"}]}]})",
       "a Bo\\*\n"},
      // known nodes out of their place, and values that are not nodes
      {R"({"type":"doc","content":[{"type":"text","text":"- loose"},{"type":"listItem","content":[{"type":"paragraph",)"
       R"("content":[{"type":"text","text":"stray item"}]}]}]})",
       "\\- loose\n\nstray item\n"},
      {R"({"type":"doc","content":[null,5,"x",{"type":"paragraph","content":[null,{"type":"text","text":"kept","marks":[null,7,{"type":"bold"}]}]}]})",
       "**kept**\n"},
      // stored text that is no document: kept as it is stored
      {"not json {\"text\": \"a walk\"", "```\nnot json {\"text\": \"a walk\"\n```\n"},
      {R"("a sentence stored as a string")", "```\n\"a sentence stored as a string\"\n```\n"},
      {R"({"type":5,"content":[{"text":"typed"}]})", "```\n{\"type\":5,\"content\":[{\"text\":\"typed\"}]}\n```\n"},
      {"```\nfenced already", "````\n```\nfenced already\n````\n"},
      {deep, "```\n" + deep + "\n```\n"},
      // nothing to keep
      {"{}", ""}, {"[1, 2]", ""}, {"  ", ""}, {R"({"type":"doc","content":"text"})", ""},
  };
  for (const auto& [stored_text, want] : cases) {
    EXPECT_EQ(page_markdown("p1", stored_text), want) << stored_text.substr(0, 200);
  }
}

// Shapes a damaged or hostile document may have: quotes nested as deep as a stored document may
// nest, and one text under a hundred thousand marks (written in one pass, not one copy per mark).
TEST(MarkdownWriterTest, DeepAndHeavyDocumentsAreWritten) {
  std::string deep = R"({"type":"doc","content":[)";
  constexpr int kDepth = 250;  // two JSON levels per node: just inside the readable depth
  for (int i = 0; i < kDepth; ++i) deep += R"({"type":"blockquote","content":[)";
  deep += R"({"type":"paragraph","content":[{"type":"text","text":"down here"}]})";
  for (int i = 0; i < kDepth; ++i) deep += "]}";
  deep += "]}";
  doc::Tree tree;
  ASSERT_EQ(read_stored_document(deep, tree).kind, StoredDocument::Document);
  std::string prefix;
  for (int i = 0; i < kDepth; ++i) prefix += "> ";
  EXPECT_EQ(page_markdown("p1", deep), prefix + "down here\n");

  std::string marked = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x","marks":[)";
  constexpr int kMarks = 100000;
  for (int i = 0; i < kMarks; ++i) marked += i ? R"(,{"type":"strike"})" : R"({"type":"strike"})";
  marked += "]}]}]}";
  const std::string md = page_markdown("p1", marked);
  EXPECT_EQ(md.size(), 4u * kMarks + 2);
  EXPECT_EQ(md.substr(2 * kMarks - 2, 6), "~~x~~~");
}

TEST(MarkdownWriterTest, ValuesWrittenAsTheFrontEndWritesThem) {
  doc::Tree tree;
  auto read = [&](std::string_view text) -> const doc::Value& {
    const doc::Value* v = tree.parse(text);
    EXPECT_NE(v, nullptr) << text;
    static const doc::Value null;
    return v ? *v : null;
  };
  // Number.prototype.toString
  const std::vector<std::pair<double, std::string>> numbers = {
      {1, "1"}, {-0.0, "0"}, {2.5, "2.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {123456789012345680000.0, "123456789012345680000"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-1.5e-10, "-1.5e-10"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(js::number_text(v), want);
  // JSON.stringify: integer keys first, numbers as above, "-->" left to the caller
  EXPECT_EQ(js::stringify(read(R"({"b":1.0,"10":[true,null],"2":"\u0001\"","a":{"c":12345678901234567890},"b":2})")),
            R"({"2":"\u0001\"","10":[true,null],"b":2,"a":{"c":12345678901234567000}})");
  // String() and Number()
  EXPECT_EQ(js::to_string(read(R"([1,[null,"a"],{"x":1}])")), "1,,a,[object Object]");
  for (const auto& [text, want] : std::vector<std::pair<std::string, double>>{
           {R"(" 3 ")", 3}, {R"("0x1f")", 31}, {R"("")", 0}, {"[5]", 5}, {"[[\"2\"]]", 2}, {"true", 1}})
    EXPECT_EQ(js::to_number(&read(text)), want) << text;
  EXPECT_TRUE(std::isnan(js::to_number(&read(R"("3px")"))));
  EXPECT_TRUE(std::isnan(js::to_number(&read("[1,2]"))));
  // trim() takes U+FEFF and leaves U+0085, unlike Unicode White_Space
  EXPECT_EQ(js::trim("\xef\xbb\xbf a \xe3\x80\x80"), "a");
  EXPECT_EQ(js::trim("\xc2\x85" "a"), "\xc2\x85" "a");
  EXPECT_EQ(js::encode_uri("a b/é#?(x)"), "a%20b/%C3%A9#?(x)");
  // The derived id of the first top-level block of page "p1".
  EXPECT_EQ(derived_block_id("p1", {0}, 0), "d1hoy06xtv0a");
}

}  // namespace
}  // namespace velbrin::export_
