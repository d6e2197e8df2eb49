// A hostile page document nests its nodes deeper than any editor does. Every entry that turns
// such text into a document refuses it before parsing: the save command (reached as the page
// reaches it, a bridge message through the dispatcher) and the merge of a peer's operation.
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "commands/document_walk.h"
#include "crypto/launch_open.h"
#include "db/open.h"
#include "commands/register.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"
#include "sync/merge/merge.h"

namespace velbrin {
namespace {

namespace fs = std::filesystem;

// A document whose brackets nest exactly 2 * levels + 1 deep: the doc, then `levels` - 1
// paragraphs inside one another, then one text node.
std::string nested(std::size_t levels) {
  std::string out = R"({"type":"doc","content":[)";
  // Both loops start at 1 because the doc counts as the first level. With levels = 3 they open and
  // close two paragraphs: 2 brackets for the doc, 4 for the paragraphs and 1 for the text node
  // make a depth of 7.
  for (std::size_t i = 1; i < levels; ++i) out += R"({"type":"paragraph","content":[)";
  out += R"({"type":"text","text":"deep"})";
  for (std::size_t i = 1; i < levels; ++i) out += "]}";
  return out + "]}";
}

// Each test gets its own database directory and a page that already holds an empty document, so a
// refusal can be checked against known content.
class DeepDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_deep_XXXXXX");
    root = mkdtemp(tmpl.data());
    auto h = crypto::open_database(root / "data", std::nullopt);
    ASSERT_TRUE(h) << h.error().message;
    db = *h;
    {
      // The guard ends with this block, so the connection is unlocked again before the commands
      // below run.
      auto g = db->lock();
      ASSERT_TRUE(g);
      auto e = hlc::load(g->conn());
      ASSERT_TRUE(e);
      engine = *e;
    }
    state.manage(db);
    state.manage(engine);
    state.manage(slot);
    commands::register_page_commands(table);
    const std::string made = invoke("create_new_page", R"({"date":"2026-03-09"})");
    page_id = nlohmann::json::parse(made)["page"]["id"];
    ASSERT_EQ(invoke("save_page_content", save_args(R"({"type":"doc","content":[]})")), "null");
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // "ERR <text>" for a rejection, else the answer's JSON text.
  std::string invoke(const std::string& cmd, const std::string& args) {
    // cmd and args are spliced in unescaped: args must already be valid JSON and cmd a plain name.
    auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc);
    if (!doc) return "UNPARSED";
    // payload points into this document, so shared ownership keeps it alive for as long as the
    // command may read it.
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    const nlohmann::json* payload = &shared->root()["args"];
    // The callback holds its own reference to the promise, so it can still set the answer if it
    // runs on another thread.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, nullptr, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    return fut.get();
  }
  // The document travels as an escaped string, so the message itself stays shallow however deep
  // the content is. The refusal therefore comes from the command's own check, not from parsing the
  // message.
  std::string save_args(const std::string& content) {
    return nlohmann::json{{"pageId", page_id}, {"contentJson", content}, {"yjsState", nullptr}}.dump();
  }
  std::string content() {
    auto g = db->lock();
    auto v = g->conn().query_row("SELECT content_json FROM pages WHERE id = ?", {page_id},
                                 [](const db::Row& r) { return r.text(0); });
    return v ? *v : "ERR " + v.error().message;
  }
  sync::merge::MergeResult merge(std::string_view kind, const std::string& payload) {
    auto g = db->lock();
    // ASSERT_TRUE cannot be used here, since it returns void from a function that must return a
    // result.
    EXPECT_TRUE(g);
    return sync::merge::apply_remote_op(
        g->conn(), kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  }
  // A failed query gives -1, which no row count can equal.
  std::int64_t count(const std::string& sql) {
    auto g = db->lock();
    auto n = g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    return n ? *n : -1;
  }

  fs::path root;
  db::SharedHandle db;
  op_log::SharedEngine engine;
  std::shared_ptr<sync::config::WorkerSlot> slot = std::make_shared<sync::config::WorkerSlot>();
  dispatch::StateRegistry state;
  dispatch::CommandTable table;
  // Declared after table and state, so it is built after them and destroyed before them.
  dispatch::Dispatcher dispatcher{table, state};
  std::string page_id;
};

struct DepthCase {
  const char* name;
  std::size_t levels;
  bool accepted;
};
// The limits follow kMaxDocumentDepth through integer division. If it were 100, the first case
// would have 49 levels and depth 99, the second 51 levels and depth 103. The last is 100,001 deep.
const DepthCase kDepths[] = {
    {"just inside the limit", (commands::kMaxDocumentDepth - 1) / 2, true},
    {"just past the limit", commands::kMaxDocumentDepth / 2 + 1, false},
    {"a hundred thousand deep", 50'000, false},
};

TEST_F(DeepDocuments, TheSaveCommandRefusesBeforeWriting) {
  // The cases share one page, so the refused ones must leave the first case's document in place.
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.name);
    const std::string doc = nested(c.levels);
    ASSERT_EQ(commands::document_too_deep(doc), !c.accepted);
    const std::string before = content();
    const std::int64_t ops = count("SELECT count(*) FROM op_log");
    // An accepted save replaces an older row, so the total cannot show that something was
    // recorded. Only a stamp above this one can; an empty log gives 0.
    const std::int64_t newest = count("SELECT IFNULL(MAX(hlc_ts), 0) FROM op_log");
    const std::string answer = invoke("save_page_content", save_args(doc));
    if (c.accepted) {
      EXPECT_EQ(answer, "null");
      EXPECT_EQ(content(), doc);
      // One operation recorded (it replaces the page's earlier save, still unsent).
      EXPECT_EQ(count("SELECT count(*) FROM op_log WHERE hlc_ts > " + std::to_string(newest)), 1);
      EXPECT_EQ(count("SELECT count(*) FROM op_log WHERE json_extract(CAST(payload_blob AS TEXT), '$.op') = "
                      "'save_page_content'"),
                1);
      // The setup document has no text, so the match shows that this save reached the full-text
      // index.
      EXPECT_EQ(count("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'deep'"), 1);
    } else {
      EXPECT_EQ(answer, "ERR document nested too deeply");
      EXPECT_EQ(content(), before);
      EXPECT_EQ(count("SELECT count(*) FROM op_log"), ops);
    }
  }
}

TEST_F(DeepDocuments, TheMergeRefusesAPeersDocumentAndPayload) {
  // Read as milliseconds since 1970 this lies in 2096, far ahead of the setup's save. Each case
  // raises it by one, so none can be skipped for being older than what is stored.
  std::int64_t stamp = hlc::pack(std::int64_t{4'000'000'000'000}, 0);
  for (const auto& c : kDepths) {
    SCOPED_TRACE(c.name);
    const std::string doc = nested(c.levels);
    const std::string before = content();
    const std::string payload = nlohmann::json{{"op", "save_page_content"},
                                               {"page_id", page_id},
                                               {"fields", {{"content_json", doc}}},
                                               {"hlc_ts", ++stamp}}
                                    .dump();
    auto r = merge("page_blob", payload);
    ASSERT_TRUE(r) << r.error().message;
    // A document that is too deep is a normal result, Skipped, not an error.
    EXPECT_EQ(*r, c.accepted ? sync::merge::MergeOutcome::Applied : sync::merge::MergeOutcome::Skipped);
    EXPECT_EQ(content(), c.accepted ? doc : before);
  }
  // A payload that is itself nested that deep is no payload at all.
  const std::string deep_payload = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = merge("page_blob", deep_payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, sync::merge::MergeOutcome::Malformed);
}

}  // namespace
}  // namespace velbrin
