// The trail, pin and settings rows reached the way the page reaches them: a bridge message text,
// parsed by the dispatcher's own parser, dispatched by name, answered with JSON or one error text.
#include "trails/register.h"

#include <future>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "trails/test_support.h"

namespace velbrin::trails {
namespace {

using testing::add_page;
using testing::add_pin;
using testing::add_trail;

// Stands in for the shell's managed close-to-tray state.
struct CloseToTray {
  // The member has to be called on: the registration template takes the address of that member to
  // build its pointer to the flag.
  std::atomic<bool> on{false};
};

// Drives the real table through a real dispatcher over one test database. SetUp registers the
// managed state and the rows, and invoke then plays the page's part. A test sees only the answer
// text, apart from the fixture members it inspects directly.
class TrailRows : public ::testing::Test {
 protected:
  void SetUp() override {
    state.manage(env.db);
    state.manage(env.engine);
    state.manage(slot);
    state.manage(close_to_tray);
    register_trail_commands<CloseToTray>(table);
  }

  // Sends one command and waits for its answer: the JSON text on success, "ERR " plus the error
  // text on failure, or "UNKNOWN" when the dispatcher does not accept the name. Both parameters
  // are spliced into the message unescaped, so args must itself be a valid JSON object.
  std::string invoke(const std::string& cmd, const std::string& args) {
    auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc) << args;
    // The payload below points into this document, so the document is shared with the dispatcher
    // rather than left to the local scope.
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    const nlohmann::json* payload = &shared->root()["args"];
    // std::promise can't be copied; holding it through a shared pointer keeps the callback
    // copyable.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    // A false return leaves before the future is waited on, since no answer is going to arrive for
    // a command that was not dispatched.
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, nullptr, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    return fut.get();
  }

  testing::Env env;
  std::shared_ptr<sync::config::WorkerSlot> slot = std::make_shared<sync::config::WorkerSlot>();
  std::shared_ptr<CloseToTray> close_to_tray = std::make_shared<CloseToTray>();
  dispatch::StateRegistry state;
  dispatch::CommandTable table;
  // Members are initialised in declaration order, so state and table must stay above the
  // dispatcher that is built from them. The rows are added later, in SetUp, and the dispatcher
  // still finds them.
  dispatch::Dispatcher dispatcher{table, state};
};

// The cases share one database and run from top to bottom, so some depend on earlier ones: key "k"
// is stored before it is read, the timeout is -1 because the row before set it, and the onboarding
// check turns from false to true around the mark. Reordering them changes the expected answers.
TEST_F(TrailRows, AnswersAndErrorTexts) {
  add_trail(env, "P");
  // T is a child of P, which is what makes folding P into T fail as a fold into a descendant.
  add_trail(env, "T", "P", "continuous");
  add_page(env, "pg", "T");
  // No trail is given, so this pin is the one counted under null and found with the scope label
  // "global".
  add_pin(env, "pin", std::nullopt, "pg");
  // delete_pin reads "id" while several other pin commands read "pinId"; sending the wrong key
  // must name the key that is missing.
  const std::string bad_id = "ERR invalid args `id` for command `delete_pin`: command delete_pin missing required key id";
  struct Case {
    std::string cmd, args, answer;
  } cases[] = {
      {"get_trail_page_counts", R"({"extra":1})", R"([["T",1]])"},
      {"get_trail_pin_counts", "{}", R"([[null,1]])"},
      {"fold_lineage", R"({"sourceId":"x","targetId":"x"})", "ERR cannot_fold_into_self"},
      {"fold_lineage", R"({"sourceId":"P","targetId":"T"})", "ERR cannot_fold_into_descendant"},
      {"set_lineage_parent", R"({"lineageId":"P","newParentId":"P"})", "ERR cannot_self_parent"},
      {"rename_lineage", R"({"lineageId":"P","newName":"  "})", "ERR lineage_name_empty"},
      {"rename_lineage", R"({"lineageId":"P","newName":"name T"})", "ERR lineage_name_taken"},
      {"rename_lineage", R"({"lineageId":"Q","newName":"x"})", "ERR lineage_not_found"},
      {"append_page_to_canonical", R"({"sourcePageId":"pg","lineageId":"P"})", "ERR lineage_not_continuous"},
      {"create_lineage", R"({"name":"N","mode":5})",
       "ERR invalid args `mode` for command `create_lineage`: invalid type: integer `5`, expected a string"},
      {"get_canonical_trail_page", R"({"lineageId":"P"})", "null"},
      {"get_trail_pages", R"({"lineageId":"nope"})", "[]"},
      {"get_lineage_path", R"({"lineageId":"nope"})", "[]"},
      {"delete_pin", R"({"pinId":"pin"})", bad_id},
      {"update_pin_auto_insert", R"({"id":"pin","autoInsert":1})",
       "ERR invalid args `autoInsert` for command `update_pin_auto_insert`: invalid type: integer `1`, expected a "
       "boolean"},
      {"search_pins_for_mention", R"({"query":"","limit":5.0})",
       "ERR invalid args `limit` for command `search_pins_for_mention`: invalid type: floating point `5.0`, expected "
       "i64"},
      {"search_pins_for_mention", R"({"query":" ","limit":0,"lineageId":null})",
       R"([{"id":"pin","title":null,"content":"c","updated_at":"2024-01-01T00:00:00+00:00","scope_label":"global",)"
       R"("lineage_id":null}])"},
      {"get_pin_for_reference", R"({"pinId":"nope"})", "null"},
      {"get_setting", R"({"key":"never"})", "null"},
      {"set_setting", R"({"key":"k","value":""})", "null"},
      {"get_setting", R"({"key":"k"})", R"("")"},
      {"set_lock_timeout", R"({"minutes":5.0})",
       "ERR invalid args `minutes` for command `set_lock_timeout`: invalid type: floating point `5.0`, expected i64"},
      {"set_lock_timeout", R"({"minutes":-1})", "null"},
      {"get_lock_timeout", "{}", "-1"},
      {"check_onboarding_complete", "{}", "false"},
      {"mark_onboarding_complete", "{}", "null"},
      {"check_onboarding_complete", "{}", "true"},
      {"set_close_to_tray", R"({"enabled":true})", "null"},
      {"reorder_pins", R"({"ids":["pin"]})", "null"},
      {"update_pin_status", R"({"id":"nope","status":"closed"})", "null"},
      {"resolve_pin_divergence", R"({"id":"pin","action":"keep"})",
       "ERR invalid args `pinId` for command `resolve_pin_divergence`: command resolve_pin_divergence missing "
       "required key pinId"},
      {"resolve_pin_divergence", R"({"pinId":"pin","action":"Keep"})", "ERR unknown action: Keep"},
      {"resolve_pin_divergence", R"({"pinId":"pin","action":"update","newContent":null})",
       "ERR new_content required for update"},
      {"resolve_pin_divergence", R"({"pinId":"pin","action":"update","newContent":7})",
       "ERR invalid args `newContent` for command `resolve_pin_divergence`: invalid type: integer `7`, expected a "
       "string"},
      {"resolve_pin_divergence", R"({"pinId":"pin","action":"update","newContent":"n"})", "null"},
      {"resolve_pin_divergence", R"({"pinId":"pin","action":"keep"})", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
  }
  // Reads the fixture's own object, proving that the command wrote through the pointer to the
  // managed flag and not to a copy.
  EXPECT_TRUE(close_to_tray->on.load());
  EXPECT_EQ(invoke("get_pins", "{}"), invoke("get_pins", R"({"lineageId":null})"));

  const std::string made = invoke("create_lineage", R"({"name":"Solo"})");
  // ordered_json keeps the keys in the order they were written. The default json type would sort
  // them, putting created_at before id, and the check of the key order below would mean nothing.
  auto j = nlohmann::ordered_json::parse(made);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "mode", "parent_id"}));
  EXPECT_EQ(j["mode"], "discrete");
  // The id is generated, so it is taken from the answer. Deleting the lineage leaves the page
  // counts as they were in the first case.
  EXPECT_EQ(invoke("delete_lineage", R"({"lineageId":")" + j["id"].get<std::string>() + R"("})"), "null");
  EXPECT_EQ(invoke("get_trail_page_counts", "{}"), R"([["T",1]])");
  env.expect_payloads_canonical();
}

// With an empty registry every lookup would fail, so the error shows which one comes first: the
// close-to-tray flag, ahead of the database.
TEST_F(TrailRows, MissingStateIsNamed) {
  dispatch::StateRegistry bare;
  dispatch::CommandTable t;
  register_trail_commands<CloseToTray>(t);
  dispatch::Dispatcher d(t, bare);
  auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":"set_close_to_tray","args":{"enabled":true}})");
  ASSERT_TRUE(doc);
  std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
  std::promise<std::string> p;
  auto fut = p.get_future();
  // The callback may hold the promise by reference here because the wait on the future below keeps
  // this scope alive until the answer is set.
  ASSERT_TRUE(d.invoke_dispatch("set_close_to_tray", shared, &shared->root()["args"], nullptr,
                                [&p](dispatch::Outcome o) { p.set_value(o ? *o : o.error().message); }));
  EXPECT_EQ(fut.get(), "state `closeToTray` of command `set_close_to_tray` was never registered with the application");
  // 13 trail rows, 13 pin rows and 7 settings rows; adding or removing a command means changing
  // this number.
  EXPECT_EQ(t.size(), 33u);
}

}  // namespace
}  // namespace velbrin::trails
