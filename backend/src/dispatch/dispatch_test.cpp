// The dispatcher's reading rules and answers, checked the way the page reaches them: a message
// text goes through the same parser the bridge uses, then the readers.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/handle.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "dispatch/table.h"

namespace velbrin::dispatch {
namespace {

using nlohmann::json;

// args points into the tree that doc owns, so keep doc alive for as long as an Args built from the
// pair is in use.
struct Parsed {
  std::shared_ptr<const Document> doc;
  const json* args;
};

// Wraps the argument text in a whole invoke message, so the arguments pass through parse_message
// as a nested value: arrays of small integers arrive packed as binary and repeated keys are
// recorded in the Document.
Parsed parse_args(const std::string& args_text) {
  auto doc = parse_message(R"({"v":1,"kind":"invoke","cmd":"c","args":)" + args_text + "}");
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  std::shared_ptr<const Document> shared(std::move(*doc));
  const json* args = &shared->root()["args"];
  return {shared, args};
}

// One reader applied to one payload; the outcome as text: the value's JSON or "ERR <rejection>".
enum class Kind { text, opt_text, integer, opt_integer, u32, boolean, bytes, opt_bytes, text_list };

std::string read(Kind kind, const std::string& payload, const std::string& key = "k") {
  auto p = parse_args(payload);
  Args a("cmd_x", p.doc.get(), p.args);
  // Generic because the readers return different Result types. An optional that came back empty is
  // printed as null, as the opt cases expect.
  auto show = [](auto r) -> std::string {
    if (!r) return "ERR " + r.error().message;
    return ::velbrin::json::dump_compact(to_value(*r));
  };
  switch (kind) {
    case Kind::text: return show(a.text(key));
    case Kind::opt_text: return show(a.opt_text(key));
    case Kind::integer: return show(a.integer(key));
    case Kind::opt_integer: return show(a.opt_integer(key));
    case Kind::u32: return show(a.u32(key));
    case Kind::boolean: return show(a.boolean(key));
    case Kind::bytes: return show(a.bytes(key));
    case Kind::opt_bytes: return show(a.opt_bytes(key));
    case Kind::text_list: return show(a.text_list(key));
  }
  return "";
}

// Includes the "ERR " that read puts in front; a check against a bare message has to drop those
// four characters.
const std::string kBad = "ERR invalid args `k` for command `cmd_x`: ";

TEST(ArgumentReaders, TableOfCases) {
  struct Case {
    Kind kind;
    std::string payload;
    std::string expected;
  };
  // Upper limits are tested on both sides: 9223372036854775807 is the largest i64, and one more is
  // an invalid value, not an invalid type. Floats are refused even when whole, so 5e0 fails and is
  // reported as 5.0. Null or a missing key gives null from the opt readers but an error from
  // integer and text. In [1,256] the parser packs 1, then unpacks it when 256 arrives, and the
  // reader must still name 256.
  const std::vector<Case> cases = {
      {Kind::integer, R"({"k":5})", "5"},
      {Kind::integer, R"({"k":-3})", "-3"},
      {Kind::integer, R"({"k":5.0})", kBad + "invalid type: floating point `5.0`, expected i64"},
      {Kind::integer, R"({"k":5e0})", kBad + "invalid type: floating point `5.0`, expected i64"},
      {Kind::integer, R"({"k":9223372036854775807})", "9223372036854775807"},
      {Kind::integer, R"({"k":-9223372036854775808})", "-9223372036854775808"},
      {Kind::integer, R"({"k":9223372036854775808})", kBad + "invalid value: integer `9223372036854775808`, expected i64"},
      {Kind::integer, R"({"k":"2"})", kBad + "invalid type: string \"2\", expected i64"},
      {Kind::integer, R"({})", kBad + "command cmd_x missing required key k"},
      {Kind::integer, R"({"k":null})", kBad + "invalid type: null, expected i64"},
      {Kind::opt_integer, R"({"k":null})", "null"},
      {Kind::opt_integer, R"({})", "null"},
      {Kind::opt_integer, R"({"k":1.5})", kBad + "invalid type: floating point `1.5`, expected i64"},
      {Kind::u32, R"({"k":0})", "0"},
      {Kind::u32, R"({"k":4294967295})", "4294967295"},
      {Kind::u32, R"({"k":4294967296})", kBad + "invalid value: integer `4294967296`, expected u32"},
      {Kind::u32, R"({"k":-1})", kBad + "invalid value: integer `-1`, expected u32"},
      {Kind::u32, R"({"k":1.5})", kBad + "invalid type: floating point `1.5`, expected u32"},
      {Kind::text, R"({"k":""})", R"("")"},
      {Kind::text, R"({"k":5})", kBad + "invalid type: integer `5`, expected a string"},
      {Kind::text, R"({"k":null})", kBad + "invalid type: null, expected a string"},
      {Kind::text, R"({"k":[1,2]})", kBad + "invalid type: sequence, expected a string"},
      {Kind::opt_text, R"({"k":null})", "null"},
      {Kind::opt_text, R"({"k":true})", kBad + "invalid type: boolean `true`, expected a string"},
      {Kind::boolean, R"({"k":"true"})", kBad + "invalid type: string \"true\", expected a boolean"},
      {Kind::boolean, R"({"k":1})", kBad + "invalid type: integer `1`, expected a boolean"},
      {Kind::bytes, R"({"k":[0,1,255]})", "[0,1,255]"},
      {Kind::bytes, R"({"k":[]})", "[]"},
      {Kind::bytes, R"({"k":[1,256]})", kBad + "invalid value: integer `256`, expected u8"},
      {Kind::bytes, R"({"k":[-1,3]})", kBad + "invalid value: integer `-1`, expected u8"},
      {Kind::bytes, R"({"k":[1,2.0]})", kBad + "invalid type: floating point `2.0`, expected u8"},
      {Kind::bytes, R"({"k":"AAEC"})", kBad + "invalid type: string \"AAEC\", expected a sequence"},
      {Kind::opt_bytes, R"({"k":null})", "null"},
      {Kind::opt_bytes, R"({})", "null"},
      {Kind::opt_bytes, R"({"k":[7]})", "[7]"},
      {Kind::opt_bytes, R"({"k":[300]})", kBad + "invalid value: integer `300`, expected u8"},
      {Kind::text_list, R"({"k":["a","b"]})", R"(["a","b"])"},
      {Kind::text_list, R"({"k":[1]})", kBad + "invalid type: integer `1`, expected a string"},
      // Keys nobody reads are ignored, repeated or not; a repeated key that is read is refused.
      {Kind::text, R"({"k":"a","other":1,"other":2})", R"("a")"},
      {Kind::text, R"({"k":"a","k":"b"})", kBad + "duplicate field `k`"},
      {Kind::opt_text, R"({"k":null,"k":"b"})", kBad + "duplicate field `k`"},
      // A payload that is not an object has no keys.
      {Kind::opt_text, R"([1,2])", "null"},
      {Kind::text, R"("k")", kBad + "command cmd_x missing required key k"},
      // Keys are compared exactly, case included.
      {Kind::text, R"({"K":"a"})", kBad + "command cmd_x missing required key k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.kind, c.payload), c.expected) << c.payload;
  }
}

// The two null pointers stand for a call that carried raw bytes. There is no object to look in, so
// even opt_text fails instead of reporting an absent value.
TEST(ArgumentReaders, RawBytePayloadRefusesEveryKey) {
  Args a("attachment_add_bytes", nullptr, nullptr);
  const std::string cause =
      "command attachment_add_bytes expected a value for key mimeType but the IPC call used a bytes payload";
  EXPECT_EQ(a.opt_text("mimeType").error().message,
            "invalid args `mimeType` for command `attachment_add_bytes`: " + cause);
}

// Checks the parser's packing: a plain array would hold 300,000 json nodes, while end_array
// replaces it with a single binary value because all the numbers lie within 0 to 255.
TEST(ArgumentReaders, LargeByteArraysArePackedNotOneNodePerByte) {
  std::string text = R"({"k":[)";
  const std::size_t n = 300'000;
  text.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    text += std::to_string(i % 256);
    text += i + 1 < n ? "," : "";
  }
  text += "]}";
  auto p = parse_args(text);
  ASSERT_TRUE((*p.args)["k"].is_binary());
  Args a("cmd_x", p.doc.get(), p.args);
  auto bytes = a.bytes("k");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), n);
  // Element i is i % 256, so index 257 holds 1.
  EXPECT_EQ((*bytes)[257], 1);
  // The same array read as something else still describes what the page sent.
  EXPECT_EQ(a.text_list("k").error().message, kBad.substr(4) + "invalid type: integer `0`, expected a string");
}

struct SaveLineInputLike {
  std::string text;
  std::string state;
  std::optional<std::int64_t> pause;
};

TEST(ArgumentReaders, RecordsNeedEveryKeyAndNoRepeatedKey) {
  // Fields are read in order and the first failure ends the reader, which is why {} names text and
  // a record holding just text names state.
  auto reader = fields_reader<SaveLineInputLike>("struct SaveLineInput", [](const Record& r) -> Result<SaveLineInputLike> {
    auto text = r.text("text");
    if (!text) return fail(text.error());
    auto state = r.text("state");
    if (!state) return fail(state.error());
    auto pause = r.opt_integer("pause_duration_ms");
    if (!pause) return fail(pause.error());
    return SaveLineInputLike{*text, *state, *pause};
  });
  auto run = [&](const std::string& payload) -> std::string {
    auto p = parse_args(payload);
    Args a("save_line", p.doc.get(), p.args);
    auto r = a.record<SaveLineInputLike>("input", reader);
    if (!r) return r.error().message;
    return r->text + "|" + r->state + "|" + (r->pause ? std::to_string(*r->pause) : "none");
  };
  const std::string bad = "invalid args `input` for command `save_line`: ";
  EXPECT_EQ(run(R"({"input":{"text":"a","state":"settled"}})"), "a|settled|none");
  EXPECT_EQ(run(R"({"input":{"state":"settled","text":"a","pause_duration_ms":null,"extra":1}})"), "a|settled|none");
  EXPECT_EQ(run(R"({"input":{"text":"a","state":"s","pause_duration_ms":7}})"), "a|s|7");
  EXPECT_EQ(run(R"({"input":{}})"), bad + "missing field `text`");
  EXPECT_EQ(run(R"({"input":{"text":"a"}})"), bad + "missing field `state`");
  EXPECT_EQ(run(R"({"input":{"text":"a","state":"s","pause_duration_ms":1.5}})"),
            bad + "invalid type: floating point `1.5`, expected i64 (field `pause_duration_ms`)");
  EXPECT_EQ(run(R"({"input":{"text":"a","text":"b","state":"s"}})"), bad + "duplicate field `text`");
  // Records are stricter than top-level arguments: a repeated key is refused here though the
  // reader never asks for it, while TableOfCases accepts a repeated `other`.
  EXPECT_EQ(run(R"({"input":{"text":"a","state":"s","extra":1,"extra":2}})"), bad + "duplicate field `extra`");
  EXPECT_EQ(run(R"({"input":null})"), bad + "invalid type: null, expected struct SaveLineInput");
  EXPECT_EQ(run(R"({"input":"x"})"), bad + "invalid type: string \"x\", expected struct SaveLineInput");
}

// Lookup does no trimming, case folding or prefix matching. The misses are near variants of the
// two real names, plus the empty string.
TEST(CommandTable, NamesMatchExactly) {
  CommandTable t;
  t.add("lock", Mode::sync, [](Call&) -> Outcome { return std::string("null"); });
  t.add("save_page_content_with_pin_refresh", Mode::sync, [](Call&) -> Outcome { return std::string("null"); });
  EXPECT_NE(t.find("lock"), nullptr);
  EXPECT_NE(t.find("save_page_content_with_pin_refresh"), nullptr);
  for (std::string_view miss : {"Lock", "lock ", "lock\n", "loc", "locks", "", "save_page_content_with_pin_refresh_"}) {
    EXPECT_EQ(t.find(miss), nullptr) << miss;
  }
  // EXPECT_DEATH runs its statement in a child process, so the table in this process keeps its two
  // commands. `abc` is new to the table, so its refusal is not for repetition; `lock` was added
  // above.
  EXPECT_DEATH(t.add("abc", Mode::sync, nullptr), "bad or repeated");
  EXPECT_DEATH(t.add("lock", Mode::sync, nullptr), "bad or repeated");
}

// A small world: the db handle and one more state, and commands that exercise the frame.
class DispatcherTest : public ::testing::Test {
 protected:
  struct Marker {};

  // Runs on a new fixture for each test, so a DbHandle poisoned in one test does not reach the
  // next. Marker is left out on purpose of needs_marker, which has to find no such state.
  void SetUp() override {
    state.manage(std::make_shared<db::DbHandle>());
    // The order of the reads decides the error: with {} both keys are missing, and the answer
    // names `first`.
    table.add("two_keys", Mode::sync, [](Call& c) -> Outcome {
      VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
      VELBRIN_TRY(a, c.args().text("first"));
      VELBRIN_TRY(b, c.args().text("second"));
      return answer_value(*a + *b);
    });
    table.add("needs_marker", Mode::sync, [](Call& c) -> Outcome {
      VELBRIN_TRY(m, c.state<Marker>("marker"));
      return answer_value(nullptr);
    });
    // The guard g is still held when the exception leaves, so it is destroyed during unwinding,
    // which poisons the lock. Releasing g before the throw would leave the lock usable and defeat
    // the test.
    table.add("throw_in_lock", Mode::sync, [](Call& c) -> Outcome {
      VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
      auto g = (*db)->lock();
      if (!g) return fail(g.error());
      throw std::runtime_error("boom");
    });
    table.add("use_lock", Mode::sync, [](Call& c) -> Outcome {
      VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
      auto g = (*db)->lock();
      if (!g) return fail(g.error());
      return answer_value(true);
    });
    table.add("body_error", Mode::sync, [](Call&) -> Outcome { return answer(Result<void>(fail("lineage_not_found"))); });
    // mu is needed because the command thread fills order and threads while the test thread reads
    // them.
    table.add("record_thread", Mode::sync, [this](Call& c) -> Outcome {
      VELBRIN_TRY(i, c.args().integer("i"));
      std::lock_guard lk(mu);
      order.push_back(*i);
      threads.insert(std::this_thread::get_id());
      return answer_value(*i);
    });
    table.add("async_throw", Mode::async, [](Call&) -> Outcome { throw std::runtime_error("relay fell over"); });
  }

  // Invokes and waits for the answer: "OK <json>" or "ERR <text>"; "UNKNOWN" when not a command.
  std::string invoke(Dispatcher& d, const std::string& cmd, const std::string& args) {
    auto p = parse_args(args);
    // std::function needs a copyable target and a promise cannot be copied, so the lambda shares
    // it. Sharing also keeps the promise alive for an answer that comes after TIMEOUT was
    // returned.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    bool known = d.invoke_dispatch(cmd, p.doc, p.args, nullptr, [promise](Outcome o) {
      // A successful Outcome already holds JSON text, so a string result keeps its quotes: OK
      // "ab". set_value throws on a second use, so this relies on a call being answered once.
      promise->set_value(o ? "OK " + *o : "ERR " + o.error().message);
    });
    // Checked before waiting: an unknown command never calls the reply, and the wait would run its
    // full ten seconds and give TIMEOUT.
    if (!known) return "UNKNOWN";
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "TIMEOUT";
    return fut.get();
  }

  // The Dispatcher keeps references to state and table, so both must outlive it; each test creates
  // its Dispatcher as a local, which ends before these members do.
  StateRegistry state;
  CommandTable table;
  std::mutex mu;
  std::vector<std::int64_t> order;
  std::set<std::thread::id> threads;
};

// The failures come from different stages: the argument reader, the command body, the state lookup
// and, for Two_keys, the name lookup, where the capital letter is enough to miss.
TEST_F(DispatcherTest, AnswersValuesErrorsAndTheFirstFailingKey) {
  Dispatcher d(table, state);
  EXPECT_EQ(invoke(d, "two_keys", R"({"first":"a","second":"b","extra":[1]})"), R"(OK "ab")");
  EXPECT_EQ(invoke(d, "two_keys", R"({})"),
            "ERR invalid args `first` for command `two_keys`: command two_keys missing required key first");
  EXPECT_EQ(invoke(d, "body_error", R"({})"), "ERR lineage_not_found");
  EXPECT_EQ(invoke(d, "needs_marker", R"({})"),
            "ERR state `marker` of command `needs_marker` was never registered with the application");
  EXPECT_EQ(invoke(d, "Two_keys", R"({})"), "UNKNOWN");
}

TEST_F(DispatcherTest, SynchronousCommandsRunInArrivalOrderOnOneThreadThatIsNotTheCaller) {
  Dispatcher d(table, state);
  std::vector<std::future<void>> waits;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i) {
    auto p = parse_args("{\"i\":" + std::to_string(i) + "}");
    d.invoke_dispatch("record_thread", p.doc, p.args, nullptr, [&answered](Outcome) { ++answered; });
  }
  // Synchronous jobs run one at a time in order, so the answer for 50 means that jobs 0 to 49 have
  // already run and replied. Without this wait, order could still be incomplete below, and a late
  // reply could reach `answered` after it has gone.
  EXPECT_EQ(invoke(d, "record_thread", R"({"i":50})"), "OK 50");
  std::lock_guard lk(mu);
  // Stops the test on a wrong count, since the loop below indexes up to 50.
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
  // The set keeps distinct ids, so a size of 1 after 51 runs means that one thread ran them all.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, ACommandThatThrowsPoisonsTheLockForTheNextOne) {
  Dispatcher d(table, state);
  // Shows that the lock works before the throw. The calls share one DbHandle and must stay in this
  // order, or the poisoning would not show.
  EXPECT_EQ(invoke(d, "use_lock", "{}"), "OK true");
  EXPECT_EQ(invoke(d, "throw_in_lock", "{}"), "ERR command throw_in_lock panicked: boom");
  // The command thread goes on after the throw because run_guarded catches it; what fails now is
  // taking the lock, and use_lock passes on that error.
  EXPECT_EQ(invoke(d, "use_lock", "{}"), "ERR poisoned lock: another task failed inside");
  // async_throw takes no lock, so the poisoning does not affect it. Its mode selects the other
  // failure text, which names the task.
  EXPECT_EQ(invoke(d, "async_throw", "{}"), "ERR blocking task panicked: task async_throw failed: relay fell over");
}

}  // namespace
}  // namespace velbrin::dispatch
