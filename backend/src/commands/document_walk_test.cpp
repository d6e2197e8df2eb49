// The document walkers: blank-page test, media, day markers, pinned blocks and id stripping.
#include "commands/document_walk.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "json/parse.h"

namespace velbrin::commands {
namespace {

nlohmann::json j(const char* text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

TEST(DocumentWalk, ContentIsEmpty) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"  ", true},
      {"not json", true},
      {R"({"type":"doc","content":[]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":" "}]}]})", true},
      {R"({"type":"doc","content":[{"type":"localImage","attrs":{"src":"x"}}]})", false},
      {R"({"type":"doc","content":[{"type":"attachment"}]})", false},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]})", false},
      {R"([{"text":""},{"content":[{"text":"\u2003"}]}])", true},
      {R"({"attrs":{"text":"hidden"},"content":[]})", true},
      // JSON that is no node is never blank while it holds text or media (the editor shows it empty).
      {R"([{"type":"paragraph","content":[{"type":"text","text":"a"}]}])", false},
      {R"({"content":[{"type":"chart"},{"type":"localImage"}]})", false},
  };
  for (const auto& [doc, empty] : cases) EXPECT_EQ(content_is_empty(doc), empty) << doc.value_or("<absent>");
}

// The front end's isEmptyDocument reads the same table: both must call the same pages empty.
TEST(DocumentWalk, ContentIsEmptyAgreesWithTheEditor) {
  std::ifstream in(VELBRIN_SOURCE_DIR "/frontend/src/lib/doc/empty-documents.json", std::ios::binary);
  ASSERT_TRUE(in) << "the shared table of documents is missing";
  auto table = json::parse_strict(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(table && table->is_array() && !table->empty());
  for (const auto& c : *table) {
    std::optional<std::string> stored;
    if (c.at("stored").is_string()) stored = c.at("stored").get<std::string>();
    EXPECT_EQ(content_is_empty(stored), c.at("empty").get<bool>()) << c.at("name").get<std::string>();
  }
}

TEST(DocumentWalk, DayMarkersAndText) {
  auto nodes = j(R"([{"type":"dayMarker","attrs":{"date":"2026-01-02"}},{"type":"paragraph"},{"type":"dayMarker","attrs":{"date":5}}])");
  EXPECT_EQ(day_marker_indices(nodes), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(content_has_day_marker(nodes, "2026-01-02"));
  EXPECT_FALSE(content_has_day_marker(nodes, "2026-01-03"));
  EXPECT_FALSE(content_has_day_marker(nodes, "5"));
  EXPECT_TRUE(node_has_text(j(R"({"content":[{"content":[{"text":" x "}]}]})")));
  EXPECT_FALSE(node_has_text(j(R"({"content":[{"text":"  "}]})")));
}

TEST(DocumentWalk, PinnedNodesAndStripping) {
  auto doc = j(R"({"type":"doc","content":[
    {"type":"bulletList","attrs":{"pinId":"list","blockId":"b1"},"content":[{"type":"listItem","attrs":{"pinId":"item"}}]},
    {"type":"pinRef","attrs":{"pinId":"ref"}},
    {"type":"paragraph","attrs":{"pinId":""}},
    {"type":"paragraph","attrs":{"pinId":7,"blockId":"b2"},"content":[{"type":"heading","attrs":{"pinId":"list"}}]}]})");
  PinnedNodes pinned;
  collect_pinned_nodes(doc, pinned);
  EXPECT_EQ(pinned.order, (std::vector<std::string>{"list", "", }));
  EXPECT_EQ(pinned.by_id["list"].size(), 2u);
  EXPECT_FALSE(pinned.by_id.contains("item"));
  EXPECT_FALSE(pinned.by_id.contains("ref"));
  auto copy = doc;
  strip_pin_ids(copy);
  strip_block_ids(copy);
  const std::string text = copy.dump();
  EXPECT_EQ(text.find("blockId"), std::string::npos);
  EXPECT_EQ(copy["content"][1]["attrs"]["pinId"], "ref");  // a mention keeps its target
  EXPECT_EQ(text.find("\"pinId\":\"list\""), std::string::npos);
  EXPECT_EQ(text.find("\"pinId\":\"item\""), std::string::npos);
}

// A tree far deeper than any document text may be (built in memory, as a caller could): every walk
// still reaches the innermost node, on a heap stack of its own rather than the call stack.
TEST(DocumentWalk, WalksDoNotRecurseIntoDeepTrees) {
  nlohmann::json node = j(R"({"type":"pageRef","attrs":{"targetId":"p","pinId":"x","blockId":"b"},"content":[
      {"type":"pinRef","attrs":{"pinId":"pin"}},{"type":"text","text":"deep"},{"type":"localImage"}]})");
  for (int i = 0; i < 100'000; ++i) {
    nlohmann::json list = nlohmann::json::array();
    list.push_back(std::move(node));
    node = nlohmann::json::object();
    node["type"] = "paragraph";
    node["content"] = std::move(list);
  }
  std::vector<std::string> texts;
  collect_text_values(node, texts);
  EXPECT_EQ(texts, std::vector<std::string>{"deep"});
  EXPECT_TRUE(node_has_text(node));
  EXPECT_TRUE(doc_has_media(node));
  std::set<std::string> targets, pins;
  collect_page_ref_targets(node, targets);
  collect_pin_ref_ids(node, pins);
  EXPECT_EQ(targets, std::set<std::string>{"p"});
  EXPECT_EQ(pins, std::set<std::string>{"pin"});
  EXPECT_EQ(search::extract_plain_text(node), "deep");
  strip_block_ids(node);
  strip_pin_ids(node);
  const nlohmann::json* inner = &node;
  while (inner->value("type", "") == "paragraph") inner = &(*inner)["content"][0];
  EXPECT_EQ((*inner)["attrs"], nlohmann::json({{"targetId", "p"}}));
  EXPECT_EQ((*inner)["content"][0]["attrs"]["pinId"], "pin");  // a pinRef keeps its own
}

}  // namespace
}  // namespace velbrin::commands
