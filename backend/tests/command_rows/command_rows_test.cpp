// The page, line, block and security rows reached the way the page reaches them: a bridge message
// text through the dispatcher's own parser, dispatched by name on a real database file, answered
// with JSON or one error text.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "account_lock/lock_commands.h"
#include "account_lock/register.h"
#include "account_lock/unlock_key.h"
#include "commands/register.h"
#include "crypto/launch_open.h"
#include "db/open.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"
#include "sync/register.h"

namespace velbrin::dispatch {
namespace {

namespace fs = std::filesystem;

// The keys of a JSON object text, in the order they were written.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  // ordered_json keeps the keys as they stand in the text; the plain json type would sort them and
  // hide a change of order.
  auto j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Each test gets its own folder, database, state and command table. SetUp fills them, invoke sends
// a message through the dispatcher and waits for the answer, and count looks at the stored rows
// behind the commands. A fatal failure in SetUp skips the test body, but TearDown still runs.
class CommandRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fast key derivation for the encrypted files of these checks (a process-wide default).
    auto c = db::Connection::open(":memory:", db::OpenMode::Memory);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("PRAGMA cipher_default_kdf_iter = 1000;"));
    // The parentheses make the choice of folder first and then add the name. /dev/shm is held in
    // memory, which keeps the database work quick.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_rows_XXXXXX");
    // mkdtemp replaces the XXXXXX in the string itself, so it needs the writable buffer that
    // data() gives.
    root = mkdtemp(tmpl.data());
    // Points this folder below the root as well, so whatever is stored there goes away with it in
    // TearDown.
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("FLATPAK_ID", "app.velbrin.Velbrin", 1);  // no credential store: no key is kept on disk
    // These two values belong to the process and not to the fixture, so they would carry over from
    // one test to the next. Clearing them keeps a key remembered by the security test out of later
    // ones.
    account_lock::set_pending_unlock(std::nullopt);
    account_lock::remember_unlock_key(std::nullopt);

    // No key is given, so each test starts on a plaintext file; the security test encrypts it
    // later.
    auto h = crypto::open_database(root / "data", std::nullopt);
    ASSERT_TRUE(h) << h.error().message;
    db = *h;
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto e = hlc::load(g->conn());
    ASSERT_TRUE(e);
    // The engine is loaded from the open database, so this must follow the opening and needs the
    // locked connection.
    engine = *e;

    // The commands find these shared objects through the registry. As the fixture holds the same
    // ones, count reads the very database that the commands write.
    state.manage(db);
    state.manage(engine);
    state.manage(slot);
    commands::register_page_commands(table);
    commands::register_line_commands(table);
    account_lock::SecurityHooks hooks;
    // Tells the security commands which folder is theirs, so delete_all_data works below the
    // test's own root.
    hooks.data_dir = [this](const Call&) { return std::optional<fs::path>(root / "data"); };
    // Counts the calls, so a test can tell a successful unlock from a refused one.
    hooks.unlocked = [this](const Call&) { ++unlocked; };
    account_lock::register_security_commands(table, std::move(hooks));
    sync::register_sync_commands(table);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot fail the test.
    fs::remove_all(root, ec);
  }

  // "ERR <text>" for a rejection, else the answer's JSON text.
  std::string invoke(const std::string& cmd, const std::string& args) {
    // args is pasted in as raw JSON text, so repeated keys, 20.0 and wrong types reach the parser
    // exactly as a test wrote them. For the same reason it must be valid JSON, and cmd must need
    // no escaping.
    auto doc = parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc) << args;
    // The payload below points into this document. Handing the shared pointer along lets the
    // document live as long as a command still needs its arguments.
    std::shared_ptr<const Document> shared(std::move(*doc));
    const nlohmann::json* payload = &shared->root()["args"];
    // The callback may run on another thread, so the answer travels through a promise. It is
    // shared because the callback holds a copy of the pointer while this function keeps its own.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    // When the dispatcher returns false there will be no answer to wait for. Returning "UNKNOWN"
    // at once avoids blocking on the future.
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, nullptr, [promise](Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    // Blocks until the command answers, so calls in a test run strictly one after another.
    return fut.get();
  }

  std::int64_t count(const std::string& sql) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto n = g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    // A failed query gives -1, which no real count can be, so it is not mistaken for an empty
    // table.
    return n ? *n : -1;
  }

  struct Case {
    std::string cmd, args, answer;
  };
  // The cases run in order on one database, so a case may depend on the effects of an earlier one.
  // A mismatch is reported with its command and arguments, and the rest still run.
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
  }

  // Builds the one wording used for a refused argument, with the "ERR " that invoke puts before a
  // rejection.
  static std::string bad(const std::string& cmd, const std::string& key, const std::string& cause) {
    return "ERR invalid args `" + key + "` for command `" + cmd + "`: " + cause;
  }
  // For delete_line and lineId this gives "ERR invalid args `lineId` for command `delete_line`:
  // command delete_line missing required key lineId".
  static std::string missing(const std::string& cmd, const std::string& key) {
    return bad(cmd, key, "command " + cmd + " missing required key " + key);
  }

  fs::path root;
  db::SharedHandle db;
  op_log::SharedEngine engine;
  std::shared_ptr<sync::config::WorkerSlot> slot = std::make_shared<sync::config::WorkerSlot>();
  // Goes up each time the unlocked hook is called.
  int unlocked = 0;
  StateRegistry state;
  CommandTable table;
  // Members are built in the order they are declared, so table and state must stand above the
  // dispatcher that takes them. The commands are added to the table later, in SetUp.
  Dispatcher dispatcher{table, state};
};

// Creates one page, sends mostly refused calls at it, then gives it a text and a session and
// deletes it. The order matters: the page has to stay blank through the first table, where
// get_thread expects an empty list.
TEST_F(CommandRows, PageDayAndFocusRows) {
  const std::string made = invoke("create_new_page", R"({"date":"2026-03-09"})");
  EXPECT_EQ(keys_of(made), (std::vector<std::string>{"page", "lines", "session_markers"}));
  const std::string id = nlohmann::json::parse(made)["page"]["id"];
  const std::string with_id = R"({"pageId":")" + id + R"("})";
  // A whole number written with a decimal point is still a floating point value in JSON and is not
  // turned into an integer.
  const std::string int_cause = "invalid type: floating point `20.0`, expected i64";
  // With two wrong arguments, the error names the one read first: get_page with a bad date and a
  // bad pageId reports date. An unknown page is null for get_page but an error for
  // get_adjacent_page, which in turn answers null to a direction it does not know. Where an
  // optional key is null, it counts as not given.
  run_cases({
      // get_page reaches its body with no arguments at all, which refuses by its own text.
      {"get_page", "{}", "ERR get_page: date required when page_id is null"},
      {"get_page", R"({"date":"2026-03-09"})", "ERR get_page: page_number required when page_id is null"},
      {"get_page", R"({"date":5,"pageId":5})", bad("get_page", "date", "invalid type: integer `5`, expected a string")},
      {"get_page", R"({"pageId":"nope","date":null,"pageNumber":null})", "null"},
      {"get_page_count_for_date", R"({"date":"2026-03-09"})", "1"},
      {"get_adjacent_page", R"({"pageId":"nope","direction":"next"})", "ERR Query returned no rows"},
      {"get_adjacent_page", R"({"pageId":")" + id + R"(","direction":"forward"})", "null"},
      {"get_adjacent_page", with_id, missing("get_adjacent_page", "direction")},
      {"get_thread", R"({"offset":0})", missing("get_thread", "limit")},
      {"get_thread", R"({"limit":20.0,"offset":0})", bad("get_thread", "limit", int_cause)},
      {"get_thread", R"({"limit":20,"offset":0,"orderBy":null})", "[]"},  // a blank page is left out
      {"clone_page_for_new_day", R"({"sourcePageId":"x"})", missing("clone_page_for_new_day", "targetDate")},
      {"update_what_matters_now", with_id, missing("update_what_matters_now", "text")},
      {"set_focus_parent", R"({"parentId":"p"})", missing("set_focus_parent", "pageId")},
      {"set_focus_lineage", R"({"pageId":")" + id + R"(","lineageId":7})",
       bad("set_focus_lineage", "lineageId", "invalid type: integer `7`, expected a string")},
      {"delete_focus", "{}", missing("delete_focus", "pageId")},
      {"cleanup_empty_day_markers", "{}", "0"},
      {"get_quellane_sessions_for_date", R"({"date":20260309})",
       bad("get_quellane_sessions_for_date", "date", "invalid type: integer `20260309`, expected a string")},
      {"save_quellane_session",
       R"({"pageId":"p","intendedMin":25.5,"actualSec":1,"completed":true,"startedAt":"a","endedAt":"b"})",
       bad("save_quellane_session", "intendedMin", "invalid type: floating point `25.5`, expected i64")},
      {"save_quellane_session",
       R"({"pageId":"p","intendedMin":25,"actualSec":1,"completed":1,"startedAt":"a","endedAt":"b"})",
       bad("save_quellane_session", "completed", "invalid type: integer `1`, expected a boolean")},
      {"check_and_add_session_marker", "{}", missing("check_and_add_session_marker", "pageId")},
  });
  // Both refused sessions had a single wrong field; neither may leave a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM quellane_sessions"), 0);

  // The text makes the page an open focus, so the two lists below each find exactly one entry.
  ASSERT_EQ(invoke("update_what_matters_now", R"({"pageId":")" + id + R"(","text":"ship it"})"), "null");
  const std::string open = invoke("get_open_focuses", "{}");
  auto list = nlohmann::ordered_json::parse(open);
  ASSERT_EQ(list.size(), 1u) << open;
  // The entry is written back to text for keys_of. That keeps the order because list was parsed as
  // ordered_json.
  EXPECT_EQ(keys_of(list[0].dump()),
            (std::vector<std::string>{"id", "date", "page_number", "preview_lines", "what_matters_now", "what_shifted",
                                      "what_shifted_complete", "is_open", "parent_id", "lineage_id", "line_count",
                                      "created_at", "content_json", "pin_count", "backlink_count", "updated_at"}));
  EXPECT_EQ(nlohmann::json::parse(invoke("get_focus_picker_list", "{}")).size(), 1u);
  EXPECT_EQ(keys_of(invoke("get_ground_data", "{}")),
            (std::vector<std::string>{"first_write_date", "total_pages", "writing_dates", "recent_shifts"}));
  // The same fields as in the refused calls, now with a whole number of minutes and a real
  // boolean.
  const std::string session = invoke(
      "save_quellane_session", R"({"pageId":")" + id +
                                   R"(","intendedMin":25,"actualSec":1500,"completed":true,"startedAt":"a","endedAt":"b"})");
  EXPECT_EQ(keys_of(session), (std::vector<std::string>{"id", "page_id", "intended_min", "actual_sec", "completed",
                                                        "started_at", "ended_at"}));
  EXPECT_EQ(invoke("delete_focus", with_id), "null");
  // The page had a saved session when it was deleted, and that did not hold the deletion back.
  EXPECT_EQ(invoke("get_page_count_for_date", R"({"date":"2026-03-09"})"), "0");
  EXPECT_EQ(invoke("cleanup_orphan_pages", "{}"), "0");
}

TEST_F(CommandRows, LineAndBlockRows) {
  const std::string page = nlohmann::json::parse(invoke("create_new_page", R"({"date":"2026-03-09"})"))["page"]["id"];
  // input goes in unquoted, so a case can send an object, a list or null in its place.
  auto save = [&](const std::string& input) {
    return invoke("save_line", R"({"pageId":")" + page + R"(","input":)" + input + "}");
  };
  const std::string in = "invalid args `input` for command `save_line`: ";
  const std::string line = save(R"({"text":"a","state":"settled"})");
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{"id", "page_id", "position", "text", "state", "margin_mark",
                                                     "is_commitment", "commitment_confirmed", "commitment_closed",
                                                     "commitment_context", "pause_duration_ms", "created_at"}));
  // The key was left out of the input, yet the answer still carries it, with null as its value.
  EXPECT_TRUE(nlohmann::json::parse(line)["pause_duration_ms"].is_null());
  const std::string line_id = nlohmann::json::parse(line)["id"];

  // The record can be given by name or as a list in the order text, state, pause_duration_ms. By
  // name, the pause may be missing and unknown keys are ignored. As a list all three elements must
  // be there, so ["c","settled",null] is served and ["a","settled"] is refused.
  struct InputCase {
    std::string input, error;  // error empty: served
  } inputs[] = {
      {R"({"text":"b","state":"s","pause_duration_ms":null,"extra":1})", ""},
      {R"(["c","settled",null])", ""},
      {R"({"text":"a"})", "missing field `state`"},
      {R"({"text":"a","state":"s","pause_duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64 (field `pause_duration_ms`)"},
      {R"(["a","settled"])", "invalid length 2, expected struct SaveLineInput with 3 elements"},
      {R"({"text":"a","text":"b","state":"s"})", "duplicate field `text`"},
      {R"(null)", "invalid type: null, expected struct SaveLineInput"},
      // Small integers arrive packed as bytes; the record reader still sees the elements.
      {R"([1,2,3])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : inputs) {
    const std::string got = save(c.input);
    if (c.error.empty()) {
      EXPECT_FALSE(got.starts_with("ERR")) << c.input << " " << got;
    } else {
      EXPECT_EQ(got, "ERR " + in + c.error) << c.input;
    }
  }
  // The first line and the two served cases make 3.
  EXPECT_EQ(count("SELECT count(*) FROM lines"), 3);  // refused inputs stored nothing

  const std::string block = invoke("create_block", R"({"pageId":")" + page + R"(","blockType":"list"})");
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{"block", "items"}));
  auto b = nlohmann::ordered_json::parse(block)["block"];
  EXPECT_EQ(keys_of(b.dump()),
            (std::vector<std::string>{"id", "page_id", "block_type", "name", "position", "is_shared", "created_at"}));
  // The block was created without a name, which the answer shows as null and not as an empty text.
  EXPECT_TRUE(b["name"].is_null());
  const std::string block_id = b["id"];
  const std::string item = invoke("add_block_item", R"({"blockId":")" + block_id + R"(","text":"x"})");
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "block_id", "text", "state", "position", "created_at"}));

  // A wrong type or a missing key is refused, but an id that matches nothing is no error: the
  // updates of "nope" and the reordering with a foreign line id answer null. The text "2" is not
  // converted to a number.
  run_cases({
      {"insert_line_at", R"({"pageId":")" + page + R"(","position":"2","text":"t"})",
       bad("insert_line_at", "position", "invalid type: string \"2\", expected i64")},
      {"update_line_text", R"({"lineId":"nope","text":"t"})", "null"},
      {"strike_line", R"({"lineId":")" + line_id + R"("})", missing("strike_line", "state")},
      {"delete_line", "{}", missing("delete_line", "lineId")},
      {"reorder_lines", R"({"pageId":")" + page + R"(","lineIds":[1]})",
       bad("reorder_lines", "lineIds", "invalid type: integer `1`, expected a string")},
      {"reorder_lines", R"({"pageId":")" + page + R"(","lineIds":["other-page-line"]})", "null"},
      {"create_block", R"({"pageId":")" + page + R"(","blockType":"list","name":3})",
       bad("create_block", "name", "invalid type: integer `3`, expected a string")},
      {"update_block_item_text", R"({"itemId":"nope","text":"t"})", "null"},
      {"update_block_item_state", R"({"itemId":"nope"})", missing("update_block_item_state", "state")},
      {"promote_block_to_shared", R"({"blockId":")" + block_id + R"("})", "null"},
      {"get_inherited_shared_blocks", R"({"pageId":")" + page + R"("})", "[]"},
  });
  // The create_block call with a number as its name was refused, so the first block is still the
  // only one.
  EXPECT_EQ(nlohmann::json::parse(invoke("get_blocks_for_page", R"({"pageId":")" + page + R"("})")).size(), 1u);
  // Still the 3 lines from before: the refused insert, strike and delete changed nothing in their
  // number.
  EXPECT_EQ(count("SELECT count(*) FROM lines"), 3);
}

TEST_F(CommandRows, SecurityRowsShareOneLaunchRecordWithUnlock) {
  // Exactly 8 characters with the blank, the shortest length accepted; "seven c" in the table has
  // 7 and is refused.
  const std::string pass = "eight ch";
  // The order carries the test: status is false until setup_encryption runs with the full
  // passphrase. That call answers with an error because the key cannot be stored, yet the file is
  // encrypted, as the next status shows. change_passphrase judges the length of the new passphrase
  // before the current one, so "wrong one" is not what it complains about.
  run_cases({
      {"startup_failure", "{}", "null"},
      {"check_encryption_status", "{}", "false"},
      {"lock", "{}", "null"},  // a plaintext file stays live
      {"setup_encryption", "{}", missing("setup_encryption", "passphrase")},
      {"setup_encryption", R"({"passphrase":"seven c"})", "ERR the passphrase needs at least 8 characters"},
      {"change_passphrase", R"({"current":"whatever"})", missing("change_passphrase", "next")},
      {"change_passphrase", R"({"current":"wrong one","next":"short"})",
       "ERR the new passphrase needs at least 8 characters"},
      {"remove_encryption", R"({"current":1})", bad("remove_encryption", "current", "invalid type: integer `1`, expected a string")},
      {"unlock", R"({"passphrase":null})", bad("unlock", "passphrase", "invalid type: null, expected a string")},
      // The file is encrypted; with no keyring to seal the key with, none is kept on disk.
      {"setup_encryption", R"({"passphrase":")" + pass + R"("})",
       "ERR encryption succeeded but failed to store key in keyring: failed to store key: the system keyring is not "
       "used in this sandbox (FLATPAK_ID)"},
      {"check_encryption_status", "{}", "true"},
      {"lock", "{}", "null"},
  });
  // Neither the locks nor the setup may call the hook; it belongs to a successful unlock.
  EXPECT_EQ(unlocked, 0);
  // A launch that found the file without its key records its failure where unlock clears it.
  const std::string file = (root / "data" / "lodrane.db").string();
  // Recorded by a direct call with no object of this fixture, so the command and unlock must both
  // work on the same shared record.
  account_lock::record_startup_failure(file, "database appears to be encrypted \u2014 passphrase required", true);
  EXPECT_EQ(keys_of(invoke("startup_failure", "{}")), (std::vector<std::string>{"message", "db_path", "needs_passphrase"}));
  EXPECT_EQ(invoke("startup_failure", "{}"), invoke("startup_failure", "{}"));  // asking clears nothing
  EXPECT_EQ(invoke("delete_all_data", "{}"), "ERR unlock the app first");
  // A wrong passphrase is an ordinary answer of false and not a rejection, and it must not call
  // the hook.
  EXPECT_EQ(invoke("unlock", R"({"passphrase":"not this one"})"), "false");
  EXPECT_EQ(unlocked, 0);
  // The right passphrase answers true, calls the hook once and clears the recorded failure, so
  // startup_failure is null again.
  EXPECT_EQ(invoke("unlock", R"({"passphrase":")" + pass + R"("})"), "true");
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(invoke("startup_failure", "{}"), "null");

  fs::create_directories(root / "data" / "blobs" / "ab");
  fs::create_directories(root / "data" / "images");
  // The answer is checked by its first character: "{" means a page object, while a rejection would
  // start with "E". It also shows that the unlocked database can be written, and it gives the
  // deletion below a row to remove.
  ASSERT_EQ(invoke("create_new_page", R"({"date":"2026-03-09"})").substr(0, 1), "{");
  EXPECT_EQ(invoke("delete_all_data", "{}"), "null");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  // The blobs folder goes with its subfolder, while images beside it is kept.
  EXPECT_FALSE(fs::exists(root / "data" / "blobs"));
  EXPECT_TRUE(fs::exists(root / "data" / "images"));
  // The file is still encrypted after all data was deleted, so the current passphrase is still
  // checked.
  EXPECT_EQ(invoke("remove_encryption", R"({"current":"not this one"})"), "ERR that is not the current passphrase");
}

TEST_F(CommandRows, SyncPhraseAndOperationLogRows) {
  const std::string a = invoke("sync_generate_phrase", R"({"extra":1})");
  const std::string b = invoke("sync_generate_phrase", "{}");
  EXPECT_NE(a, b);
  // The answer is a JSON string; converting it removes the quotes, which would otherwise hide a
  // blank at either end.
  const std::string words = nlohmann::json::parse(a);
  // 23 blanks between words, with none at the ends as the next check shows, make a phrase of 24
  // words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23) << words;
  EXPECT_FALSE(words.starts_with(" ") || words.ends_with(" "));
  EXPECT_EQ(invoke("sync_reveal_phrase", "{}"), "null");  // generating stores nothing
  // On a fresh database the counts are 0 and both clock values are null, although SetUp has
  // already loaded the engine. The comparison is of the whole text, so the order of the keys is
  // checked too.
  EXPECT_EQ(invoke("op_log_stats", "{}"),
            R"({"total":0,"by_kind":[],"backfill_complete":false,"hlc_physical_ms":null,"hlc_logical":null,)"
            R"("local_only":0,"pending_upload":0,"failed":0,"compacted":0})");
}

}  // namespace
}  // namespace velbrin::dispatch
