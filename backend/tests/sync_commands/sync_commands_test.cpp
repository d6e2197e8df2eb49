// The sync set-up, enrolment, device and state commands, invoked by name through the dispatcher
// on real database files (one per device) and against a real velbrin_relay on 127.0.0.1.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/blob_payload.h"
#include "crypto/launch_open.h"
#include "db/handle.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "relay/tests/relay_process.h"
#include "sync/commands/register.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/sync_config.h"
#include "sync/config/worker_slot.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/register.h"
#include "sync/rotation.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/fault_server.h"

namespace velbrin::sync::commands {
namespace {

namespace fs = std::filesystem;
using relay::testing::RelayProcess;

// The bytes are computed as seed * 7 + i and cut to eight bits, so seed 1 gives 7 to 38 and seed
// 40 starts at 280 - 256 = 24. The same seed gives the same phrase on each run, and 32 bytes of
// entropy make a 24-word phrase.
std::string phrase_of(std::uint8_t seed) {
  std::uint8_t e[32];
  for (int i = 0; i < 32; ++i) e[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return primitives::Mnemonic::from_entropy(e)->phrase();
}

// Dumping through the JSON library adds the quotes and escapes what needs it, so a phrase with a
// line break or a URL with an apostrophe can be pasted into argument text as it is.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// One device: its own database file, engine, worker slot and command table.
class Device {
 public:
  // The database handle, engine and worker slot go into the state registry and stay reachable as
  // public members, so a test can look at the same objects the commands work on. Both register
  // calls fill the table before the dispatcher is built from it.
  Device() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string of its
    // own and not a literal.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_syncc_XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    auto h = crypto::open_database(dir_, std::nullopt);
    EXPECT_TRUE(h) << h.error().message;
    db = *h;
    // The guard lives to the end of the constructor, so the database stays locked while the engine
    // is loaded from it and the commands are registered.
    auto g = db->lock();
    engine = *hlc::load(g->conn());
    state_.manage(db);
    state_.manage(engine);
    state_.manage(slot);
    register_sync_setup_commands(table_);
    sync::register_sync_commands(table_);
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(table_, state_);
  }
  // Goes from user to used: the dispatcher first, so no further command can start a worker, then
  // the worker, then the database handle, and the directory last. remove_all takes an error code
  // so that a failed clean-up does not throw out of a destructor.
  ~Device() {
    dispatcher_.reset();
    (void)stop_worker(*slot);
    db.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // "ERR <text>" for a rejection, else the answer's JSON text.
  std::string invoke(const std::string& cmd, const std::string& args = "{}") {
    // The message is put together as text, so args has to be valid JSON by itself; anything else
    // fails at the parse and not in the command.
    auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc) << args;
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    // Points into the shared document and owns nothing. The document is handed to the dispatcher
    // along with it, which keeps the arguments alive for as long as a handler holds that pointer.
    const nlohmann::json* payload = &shared->root()["args"];
    // A promise can be moved but not copied; holding it by shared_ptr lets the callback be copied
    // and still fulfil the one future read below.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    // A false return means that the name was not dispatched. The test gets UNKNOWN at once and
    // does not wait on a promise that nobody would fulfil; that text is not added to answers.
    if (!dispatcher_->invoke_dispatch(cmd, shared, payload, nullptr, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    // Blocks until the callback has run, with no time limit, so tests see each command as a plain
    // synchronous call.
    std::string answer = fut.get();
    // Rejections are recorded as well as answers, since expect_no_secret has to search both.
    answers.push_back(answer);
    return answer;
  }
  nlohmann::json json(const std::string& cmd, const std::string& args = "{}") {
    auto a = invoke(cmd, args);
    // rfind with position 0 can match only at the start, so this is a starts-with test. A
    // rejection fails the test and gives a JSON null, where parsing the ERR text would throw.
    EXPECT_NE(a.rfind("ERR", 0), 0u) << cmd << ": " << a;
    return a.rfind("ERR", 0) == 0 ? nlohmann::json() : nlohmann::json::parse(a);
  }
  // Returns the raw answer and not parsed JSON, so callers can also check a refusal. The fixed
  // label is the one the device list test expects back for each device.
  std::string enrol(const std::string& cmd, const std::string& phrase, const std::string& relay) {
    return invoke(cmd, R"({"phrase":)" + quoted(phrase) + R"(,"relayUrl":)" + quoted(relay) +
                           R"(,"deviceLabel":"test device"})");
  }

  // Runs SQL directly on the device's database, past the commands, to build states that no command
  // would leave or to make one fail.
  void exec(const std::string& sql) {
    auto g = db->lock();
    auto r = g->conn().execute_batch(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  }
  // Gives the first column of one row as text: an integer in decimal, an SQL NULL as NULL, and
  // NONE when the query reports an error. Since NONE equals no expected value here, a mistyped
  // statement fails its check.
  std::string text(const std::string& sql) {
    auto g = db->lock();
    auto v = g->conn().query_row(sql, {}, [](const db::Row& r) -> Result<std::string> {
      // Integer is tried first; a column of another type makes opt_integer fail and falls through
      // to the text read. The inner optional is empty for an SQL NULL.
      if (auto n = r.opt_integer(0)) return *n ? std::to_string(**n) : std::string("NULL");
      auto t = r.opt_text(0);
      if (!t) return fail(t.error());
      return t->value_or("NULL");
    });
    return v ? *v : "NONE";
  }
  // state|ciphertext?|user_seq|epoch of one op_log row.
  std::string row(const std::string& op_id) {
    // In SQL, joining with a NULL operand gives NULL for the whole string, hence the IFNULL around
    // user_seq. A committed row stripped of its relay data reads committed|0|NULL|2.
    return text("SELECT state || '|' || (ciphertext IS NOT NULL) || '|' || IFNULL(user_seq, 'NULL') || '|' || epoch "
                "FROM op_log WHERE op_id = '" +
                op_id + "'");
  }
  // Rows other than local_only get a three-byte dummy ciphertext, and each row starts at epoch 2.
  // A reset that drops the ciphertext or puts the epoch to 0 therefore shows up in row():
  // pending_upload without a sequence starts as pending_upload|1|NULL|2.
  void add_op(const std::string& op_id, const std::string& kind, const std::string& state,
              std::optional<std::int64_t> seq, const std::string& payload = "{}") {
    auto g = db->lock();
    auto r = g->conn().execute(
        "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, ciphertext, hlc_ts, device_id, state, "
        "user_seq, applied_at, created_at, epoch) VALUES (?, ?, 'doc', 1, ?, ?, 1, 'dev', ?, ?, 1, 1, 2)",
        {op_id, kind, db::Blob(payload.begin(), payload.end()),
         state == "local_only" ? db::Param(nullptr) : db::Param(db::Blob{1, 2, 3}), state,
         seq ? db::Param(*seq) : db::Param(nullptr)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  // Reads the slot under its own lock, because commands and worker restarts change it. A guard
  // that tests false counts as no worker.
  bool has_worker() {
    auto g = slot->lock();
    return g && g->handle().has_value();
  }

  db::SharedHandle db;
  op_log::SharedEngine engine;
  // Created by its initializer, so it already exists when the constructor body passes it to the
  // registry.
  std::shared_ptr<config::WorkerSlot> slot = std::make_shared<config::WorkerSlot>();
  // Grows in call order, so back() is the raw text of the latest call; the device list test relies
  // on that.
  std::vector<std::string> answers;

 private:
  fs::path dir_;
  dispatch::StateRegistry state_;
  dispatch::CommandTable table_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

// Ends after the colon, leaving the reason open. Used alone it serves as a prefix, for values of
// the wrong type whose exact parser wording is not pinned; missing() completes it to a full text.
std::string bad(const std::string& cmd, const std::string& key) {
  return "ERR invalid args `" + key + "` for command `" + cmd + "`: ";
}
// For sync_setup and phrase this gives: ERR invalid args `phrase` for command `sync_setup`:
// command sync_setup missing required key phrase.
std::string missing(const std::string& cmd, const std::string& key) {
  return bad(cmd, key) + "command " + cmd + " missing required key " + key;
}

// No answer or error text of a device holds the phrase, nor a run of its first words.
void expect_no_secret(const Device& d, const std::string& phrase) {
  // The nested finds step to the third space, so head is the first three words. For "one two three
  // four" they land on 3, 7 and 13, and the cut at 13 leaves "one two three".
  const std::string head = phrase.substr(0, phrase.find(' ', phrase.find(' ', phrase.find(' ') + 1) + 1));
  for (const auto& a : d.answers) {
    // Only an answer that is exactly the quoted phrase is passed over; a phrase inside a longer
    // answer or an error text still fails.
    if (a == quoted(phrase)) continue;  // sync_reveal_phrase, whose answer it is
    EXPECT_EQ(a.find(phrase), std::string::npos) << a;
    EXPECT_EQ(a.find(head), std::string::npos) << a;
  }
}

// One device goes through four stages: refused calls on an empty database, the enabled flag, the
// revoked mark, and a set-up without enrolment. The order matters, as the early rows expect
// nothing to be set up yet and the last stage expects an existing phrase.
TEST(SyncCommandRows, ArgumentsAndTextsBeforeAnyRelay) {
  Device d;
  const std::string p = phrase_of(1);
  // With prefix set, answer has to match only the start of the reply; otherwise the two must be
  // equal to the last character.
  struct Case {
    std::string cmd, args, answer;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"sync_setup", "{}", missing("sync_setup", "phrase")},
      {"sync_setup", R"({"phrase":"x"})", missing("sync_setup", "relayUrl")},
      {"sync_setup", R"({"phrase":7,"relayUrl":"https://r.example"})", bad("sync_setup", "phrase"), true},
      {"sync_enroll", R"({"enrollmentToken":1,"deviceLabel":"l"})", bad("sync_enroll", "enrollmentToken"), true},
      {"sync_enroll", R"({"enrollmentToken":"t"})", missing("sync_enroll", "deviceLabel")},
      {"sync_init", R"({"phrase":"x","relayUrl":"https://r.example"})", missing("sync_init", "deviceLabel")},
      {"sync_recover", R"({"relayUrl":"https://r.example","deviceLabel":"l"})", missing("sync_recover", "phrase")},
      {"sync_self_enroll", R"({"phrase":"x","deviceLabel":"l"})", missing("sync_self_enroll", "relayUrl")},
      {"sync_set_enabled", "{}", missing("sync_set_enabled", "enabled")},
      {"sync_set_enabled", R"({"enabled":"yes"})", bad("sync_set_enabled", "enabled"), true},
      {"sync_set_relay_url", R"({"url":5})", bad("sync_set_relay_url", "url"), true},
      {"sync_switch_relay", "{}", missing("sync_switch_relay", "newUrl")},
      {"sync_revoke_device", "{}", missing("sync_revoke_device", "targetDeviceId")},
      {"sync_set_account_email", R"({"email":"a@b.c"})", missing("sync_set_account_email", "password")},
      {"sync_relay_health", "{}", missing("sync_relay_health", "relayUrl")},
      // Phrases: 23 words, an unknown word; nothing is stored.
      {"sync_setup", R"({"phrase":)" + quoted(p.substr(0, p.rfind(' '))) + R"(,"relayUrl":"https://r.example"})",
       "ERR invalid bip39 phrase: ", true},
      {"sync_init", R"({"phrase":"zzzz )" + p.substr(p.find(' ') + 1) + R"(","relayUrl":"https://r.example","deviceLabel":"l"})",
       "ERR invalid bip39 phrase: ", true},
      {"sync_reveal_phrase", "{}", "null"},
      // Relay addresses are checked before anything is stored or sent.
      {"sync_set_relay_url", R"({"url":"http://example.com"})", "ERR " + std::string(config::kUrlPlainHttp)},
      {"sync_set_relay_url", R"({"url":"ftp://example.com"})", "ERR " + std::string(config::kUrlScheme)},
      {"sync_switch_relay", R"({"newUrl":"http://localhost@evil.example"})", "ERR relay url", true},
      {"sync_init", R"({"phrase":)" + quoted(p) + R"(,"relayUrl":"http://127.0.0.2","deviceLabel":"l"})",
       "ERR " + std::string(config::kUrlPlainHttp)},
      {"sync_relay_health", R"({"relayUrl":"http://localhost@evil.example"})", "ERR relay url", true},
      // Nothing set up yet.
      {"sync_enroll", R"({"enrollmentToken":"t","deviceLabel":"l"})", "ERR sync not set up: run sync_setup first"},
      {"sync_quota", "{}", "ERR device not configured"},
      {"sync_account_email_status", "{}", "ERR device not configured"},
      {"sync_status", "{}",
       R"({"relay_url":null,"user_id":null,"device_id":null,"enabled":false,"configured":false,"last_seen_user_seq":0,)"
       R"("last_sync_at_ms":null,"last_error":null,"keys_at_rest_unprotected":false,"revoked":false,"parked_count":0,)"
       R"("parked_reason":null})"},
      {"sync_force_pull", "{}",
       R"({"relay_url":null,"user_id":null,"device_id":null,"enabled":false,"configured":false,"last_seen_user_seq":0,)"
       R"("last_sync_at_ms":null,"last_error":null,"keys_at_rest_unprotected":false,"revoked":false,"parked_count":0,)"
       R"("parked_reason":null})"},
      {"sync_pause", "{}", "null"},
  };
  // All rows run on the same device, so a refused call that stored something would also upset
  // later rows, such as the one that expects sync_reveal_phrase to answer null.
  for (const auto& c : cases) {
    const auto a = d.invoke(c.cmd, c.args);
    if (c.prefix)
      EXPECT_EQ(a.rfind(c.answer, 0), 0u) << c.cmd << " " << c.args << " -> " << a;
    else
      EXPECT_EQ(a, c.answer) << c.cmd << " " << c.args;
  }
  // The refused phrases left no key and the refused addresses no relay_url, which shows that the
  // checks run before the first write.
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM sync_keys"), "0");
  EXPECT_EQ(d.text("SELECT IFNULL(relay_url, 'NULL') FROM sync_state"), "NULL");

  // The flag: set, refused arguments leave it, pause and resume switch it; the worker is untouched.
  EXPECT_EQ(d.invoke("sync_set_enabled", R"({"enabled":true})"), "null");
  // The number 1 is not taken for true: the call is refused and the flag keeps the value set just
  // before.
  EXPECT_EQ(d.invoke("sync_set_enabled", R"({"enabled":1})").rfind(bad("sync_set_enabled", "enabled"), 0), 0u);
  EXPECT_EQ(d.json("sync_status")["enabled"], true);
  EXPECT_EQ(d.invoke("sync_pause"), "null");
  EXPECT_EQ(d.json("sync_status")["enabled"], false);
  EXPECT_EQ(d.invoke("sync_resume"), "null");
  EXPECT_EQ(d.json("sync_status")["enabled"], true);

  // revoked is true only for the number 1.
  for (auto [value, revoked] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", false}, {"x", false}}) {
    // OR REPLACE lets each turn overwrite the row of the one before. The last value is x, so the
    // device counts as not revoked for the rest of the test.
    d.exec("INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES ('sync_revoked', '" + value + "', 0)");
    EXPECT_EQ(d.json("sync_status")["revoked"], revoked) << value;
  }

  // Set up but never enrolled: the relay-talking rows stop at the device check.
  EXPECT_EQ(d.invoke("sync_setup", R"({"phrase":)" + quoted("  " + p + "\n") + R"(,"relayUrl":" https://r.example "})"),
            "null");
  // Setting up starts a worker even though the device has no user id yet.
  EXPECT_TRUE(d.has_worker());
  auto st = d.json("sync_status");
  EXPECT_EQ(st["configured"], true);
  // The address was sent with a space on either side and the phrase with leading spaces and a line
  // break; both come back trimmed here and in the reveal below.
  EXPECT_EQ(st["relay_url"], "https://r.example");
  EXPECT_EQ(st["user_id"], nullptr);
  EXPECT_EQ(d.json("sync_reveal_phrase"), p);
  // Before the set-up sync_quota answered "device not configured"; with keys stored but no
  // enrolment the text changes to "not enrolled", so the two states stay distinguishable.
  for (const char* cmd : {"sync_quota", "sync_list_devices", "sync_delete_account"})
    EXPECT_EQ(d.invoke(cmd), "ERR not enrolled") << cmd;
  EXPECT_EQ(d.invoke("sync_revoke_device", R"({"targetDeviceId":"x"})"), "ERR not enrolled");
  // sync_setup's URL check comes before it stores anything.
  EXPECT_EQ(d.invoke("sync_setup", R"({"phrase":)" + quoted(phrase_of(2)) + R"(,"relayUrl":"http://example.com"})"),
            "ERR " + std::string(config::kUrlPlainHttp));
  // Still the first phrase: the refused call carried a valid second one, which would show here if
  // keys were written before the URL check.
  EXPECT_EQ(d.json("sync_reveal_phrase"), p);
  expect_no_secret(d, p);
}

// Every kind of op_log row after a relay switch, once the reset ran to its end.
void expect_reset_rows(Device& d) {
  // Rows are paired by op_id with those of seed_rows. Unsent rows end as local_only at epoch 0,
  // ready to be sent anew, while acknowledged and received ones keep state and epoch but lose
  // user_seq (5 and 9 before). Received rows also keep their ciphertext.
  EXPECT_EQ(d.row("committed"), "committed|0|NULL|2");
  EXPECT_EQ(d.row("pending"), "local_only|0|NULL|0");
  EXPECT_EQ(d.row("local"), "local_only|0|NULL|0");
  EXPECT_EQ(d.row("tombstone"), "local_only|0|NULL|0");
  EXPECT_EQ(d.row("received"), "received|1|NULL|2");
  EXPECT_EQ(d.row("att_inline"), "local_only|0|NULL|0");
  // Seeded as pending_upload, but its payload only points at an object key, so unlike the other
  // unsent rows it ends as committed and is not queued again. The inline payload above and the
  // retraction below stay unsent.
  EXPECT_EQ(d.row("att_ref"), "committed|0|NULL|2");
  EXPECT_EQ(d.row("att_retract"), "local_only|0|NULL|0");
  // A payload that does not parse must not stop the reset; the row is treated like any other
  // unsent one.
  EXPECT_EQ(d.row("att_bad"), "local_only|0|NULL|0");
  // Seeded with object key obj2 and three upload attempts, so both have to be cleared for the
  // count to reach 0.
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM attachments WHERE object_key IS NOT NULL OR upload_attempts != 0"), "0");
  EXPECT_EQ(d.text("SELECT current_epoch || '|' || last_seen_user_seq FROM sync_state"), "0|0");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM settings WHERE key = 'snapshot_last_seq'"), "0");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM op_log_meta WHERE key IN ('backfill_complete', 'backfill_cursor')"), "0");
  // SQLite casts text that is no number to 0, so this asks for exactly one mark holding a positive
  // number.
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM op_log_meta WHERE key = 'backfill_since' AND CAST(value AS INTEGER) > 0"),
            "1");
}

// Call this after sync_setup, whose worker writes the mark waited for here. The values seeded
// below differ from what a reset leaves, so that expect_reset_rows can tell a cleared field from
// one that was never filled.
void seed_rows(Device& d) {
  // The backfill that every worker start runs finishes first, so it cannot write its marks back
  // after the reset removed them.
  for (int i = 0; i < 400 && d.text("SELECT COUNT(*) FROM op_log_meta WHERE key = 'backfill_complete'") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto payload = [](const attachments::AttachmentBlobPayload& p) {
    return attachments::serialize_attachment_blob_payload(p)->dump();
  };
  // Built as a reference and then turned into an inline payload: without object key and epoch, and
  // with a chunk of data, it carries its content itself.
  auto inline_p = attachments::AttachmentBlobPayload::reference("h1", "image/png", 2, "k", 1);
  inline_p.object_key.reset();
  inline_p.object_epoch.reset();
  inline_p.chunks_b64 = {"aGk="};
  d.add_op("committed", "page_blob", "committed", 5);
  d.add_op("pending", "page_blob", "pending_upload", std::nullopt);
  d.add_op("local", "pin_op", "local_only", std::nullopt);
  d.add_op("tombstone", "page_tombstone", "local_only", std::nullopt);
  d.add_op("received", "page_blob", "received", 9);
  d.add_op("att_inline", "attachment_blob", "local_only", std::nullopt, payload(inline_p));
  d.add_op("att_ref", "attachment_blob", "pending_upload", std::nullopt,
           payload(attachments::AttachmentBlobPayload::reference("h2", "image/png", 2, "obj2", 1)));
  d.add_op("att_retract", "attachment_blob", "local_only", std::nullopt,
           payload(attachments::AttachmentBlobPayload::retraction("h3", "image/png", 2, "obj3")));
  d.add_op("att_bad", "attachment_blob", "local_only", std::nullopt, "not json");
  // The attachment shares hash h2 and key obj2 with the att_ref row. OR REPLACE is needed because
  // the backfill has normally written backfill_complete already; the cursor 12 and epoch 2 must
  // both fall to 0.
  d.exec(
      "INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, object_key, object_epoch, "
      "upload_attempts) VALUES ('h2', 'a.png', 2, 'x', 'x', 'obj2', 1, 3);"
      "INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES ('snapshot_last_seq', '40', 0);"
      "INSERT OR REPLACE INTO op_log_meta (key, value) VALUES ('backfill_complete', '1'), ('backfill_cursor', 'c');"
      "UPDATE sync_state SET current_epoch = 2, last_seen_user_seq = 12, user_id = 'u', device_id = 'd';");
}

// The first device takes the relay switch, interrupted once, and the second the full reset. Both
// must end with the same op_log rows; they differ in the keys, which a switch keeps and a reset
// deletes.
TEST(SyncCommandRows, ResetsKeepUnsentRowsAndCompleteWhenRunAgain) {
  Device d;
  ASSERT_EQ(d.invoke("sync_setup", R"({"phrase":)" + quoted(phrase_of(3)) + R"(,"relayUrl":"https://old.example"})"),
            "null");
  ASSERT_TRUE(d.has_worker());
  seed_rows(d);
  // A switch stopped part way (a statement fails) leaves the worker; running it again completes it.
  d.exec("CREATE TRIGGER stop_midway BEFORE UPDATE ON attachments BEGIN SELECT RAISE(ABORT, 'stopped midway'); END;");
  // Clearing the object key of the seeded attachment fires the trigger, and its message comes back
  // as the command's error. The address carries outer spaces to be trimmed and an apostrophe that
  // has to survive storage.
  EXPECT_EQ(d.invoke("sync_switch_relay", R"({"newUrl":" https://new.example/it's "})"), "ERR stopped midway");
  EXPECT_TRUE(d.has_worker());
  d.exec("DROP TRIGGER stop_midway;");
  // The same call again has to reach the full end state from whatever the first attempt left
  // behind.
  EXPECT_EQ(d.invoke("sync_switch_relay", R"({"newUrl":" https://new.example/it's "})"), "null");
  expect_reset_rows(d);
  EXPECT_FALSE(d.has_worker());
  auto st = d.json("sync_status");
  EXPECT_EQ(st["relay_url"], "https://new.example/it's");
  // Still configured, since the keys remain, but without a user id and with sync off: the device
  // has to be enrolled at the new relay.
  EXPECT_EQ(st["configured"], true);
  EXPECT_EQ(st["user_id"], nullptr);
  EXPECT_EQ(st["enabled"], false);

  // The full reset: the same rows, every key gone, sync_revoked and a pending rotation too.
  Device e;
  ASSERT_EQ(e.invoke("sync_setup", R"({"phrase":)" + quoted(phrase_of(3)) + R"(,"relayUrl":"https://old.example"})"),
            "null");
  seed_rows(e);
  e.exec("INSERT INTO settings (key, value, applied_hlc_ts) VALUES ('sync_revoked', '1', 0), ('" +
         std::string(rotation::kPendingRotationSetting) + "', 'x', 0);");
  EXPECT_EQ(e.invoke("sync_reset"), "null");
  expect_reset_rows(e);
  EXPECT_FALSE(e.has_worker());
  EXPECT_EQ(e.text("SELECT COUNT(*) FROM sync_keys"), "0");
  EXPECT_EQ(e.text("SELECT COUNT(*) FROM settings WHERE key IN ('sync_revoked', 'sync_rotation_pending')"), "0");
  EXPECT_EQ(e.json("sync_status")["configured"], false);
}

// The condition runs repeatedly, so it must bear being called again. The last call after the
// deadline gives it one more chance, for instance when it came true during the final sleep.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The process log in a file of the test's own, read back to check what reached it.
struct LogFile {
  // The process id keeps test programs running side by side from sharing a log directory.
  fs::path dir = fs::temp_directory_path() / ("velbrin-syncc-log-" + std::to_string(::getpid()));
  LogFile() {
    fs::create_directories(dir);
    EXPECT_TRUE(logging::set_log_file(dir, "test.log"));
  }
  ~LogFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string text() const {
    // Flushes the logger first, as lines still in its buffer would be absent from the file and a
    // leak in them would go unseen.
    logging::logger("velbrin_lib::commands")->flush();
    std::ifstream in(dir / "test.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The words of a text in order: its runs of ASCII letters, lower-cased.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  // The added space ends the last word, which would otherwise never be pushed. "Word 3: Blue-sky"
  // gives word, blue, sky.
  for (char c : text + " ") {
    // The cast is required: passing a negative char to isalpha or tolower is undefined behaviour,
    // and log text may hold bytes above 127.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      w.clear();
    }
  }
  return out;
}

// Where a log text gives a phrase away: two of its words one after the other anywhere (phrase
// words are everyday words, so one alone may stand in any message), or one alone on a line that
// speaks of the phrase or its words. Empty when nowhere.
std::string phrase_leak(const std::string& logged, const std::string& phrase) {
  // Returns the first offending line, so that a failed comparison with the empty string prints
  // where the leak is.
  const auto pw = words_of(phrase);
  const std::set<std::string> set(pw.begin(), pw.end());
  std::set<std::pair<std::string, std::string>> pairs;
  // A 24-word phrase gives 23 ordered pairs. Writing i + 1 < size() rather than i < size() - 1
  // keeps an empty list from wrapping around to a huge unsigned bound.
  for (std::size_t i = 0; i + 1 < pw.size(); ++i) pairs.emplace(pw[i], pw[i + 1]);
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) {
    // Punctuation and digits are gone after the split, so a numbered or comma-separated list of
    // phrase words still shows its neighbours side by side.
    const auto lw = words_of(line);
    for (std::size_t i = 0; i + 1 < lw.size(); ++i)
      if (pairs.contains({lw[i], lw[i + 1]})) return line;
    const bool about = std::any_of(lw.begin(), lw.end(), [](const std::string& w) {
      return w == "phrase" || w == "mnemonic" || w == "word" || w == "words";
    });
    if (about)
      for (const auto& w : lw)
        if (set.contains(w)) return line;
  }
  return "";
}

// Every secret a device holds in the texts they could be logged in: its user and device keys in
// hexadecimal and base64, and its phrase.
std::vector<std::string> secrets_of(Device& d) {
  // An enrolled device yields eight strings: three user keys and one device key, each in two
  // encodings. A key set that is absent or fails to load adds nothing.
  std::vector<std::string> out;
  auto g = d.db->lock();
  auto add = [&](std::span<const std::uint8_t> k) {
    out.push_back(encoding::hex_encode(k));
    out.push_back(encoding::base64_encode(k));
  };
  if (auto u = keys::load_user_keys(g->conn()); u && *u) {
    add((*u)->user_kex.span());
    add((*u)->content_master_key.span());
    add((*u)->meta_key.span());
  }
  if (auto dk = keys::load_device_keys(g->conn()); dk && *dk) add((*dk)->device_kex.span());
  return out;
}

// Asks the relay itself, signed in as this device, and not the local sync_state. The device must
// be enrolled, as its keys and user id are used unchecked; the database lock is held until the
// answer is in. A failed request gives -1, which matches no expected epoch.
std::int64_t relay_epoch(Device& d, const std::string& relay) {
  auto g = d.db->lock();
  auto device = keys::load_device_keys(g->conn());
  auto cfg = config::load(g->conn());
  auto k = wire::epochs::get_epoch_keys(relay, **device, *cfg->user_id);
  EXPECT_TRUE(k);
  return k ? k->current_epoch : -1;
}

// The key-exchange key the relay lists for a device, or "" while it has none.
std::string listed_kex(Device& d, const std::string& device_id) {
  // Uses the command and not a direct request, so each poll also adds its answer to those searched
  // for secrets.
  auto list = d.json("sync_list_devices");
  for (const auto& dv : list)
    if (dv["id"] == device_id && dv["device_kex_pub"].is_string()) return dv["device_kex_pub"].get<std::string>();
  return "";
}

// Device b goes through five enrolments while a stays on the first account: joining, the same
// phrase again, a refused one, then another account. Marker rows in b's op log show after each
// step whether a reset took place.
TEST(SyncCommandRelay, PhraseEnrolmentsAndTheIdentityReset) {
  // Declared first and so destroyed last: the log directory outlives the relay and both devices,
  // whose shutdown may still write to it.
  LogFile log;
  RelayProcess relay;
  const std::string p = phrase_of(10), q = phrase_of(11), never = phrase_of(12);
  std::vector<std::string> secrets;
  Device a, b;
  // A refusal starts with ERR, which is no JSON, so parse throws and the test ends here.
  auto ida = nlohmann::json::parse(a.enrol("sync_init", p, relay.url()));
  EXPECT_EQ(ida.size(), 2u);
  EXPECT_TRUE(a.has_worker());
  auto st = a.json("sync_status");
  EXPECT_EQ(st["user_id"], ida["user_id"]);
  EXPECT_EQ(st["device_id"], ida["device_id"]);
  EXPECT_EQ(st["enabled"], false);  // enrolment never switches sync on
  EXPECT_EQ(st["configured"], true);

  // A fresh device keeps its op log as it is.
  b.add_op("b_local", "page_blob", "local_only", std::nullopt);
  auto idb = nlohmann::json::parse(b.enrol("sync_recover", p, relay.url()));
  EXPECT_EQ(idb["user_id"], ida["user_id"]);
  EXPECT_NE(idb["device_id"], ida["device_id"]);
  // Epoch 2 is what add_op wrote; a reset would have put it to 0.
  EXPECT_EQ(b.row("b_local"), "local_only|0|NULL|2");
  EXPECT_TRUE(b.has_worker());

  // The worker publishes the device's key-exchange key; enrolled again in the same process (a new
  // device identity), it publishes the new device's key too.
  EXPECT_TRUE(wait_for([&] { return !listed_kex(b, idb["device_id"]).empty(); }, std::chrono::seconds(30)));
  // Collected now because the next enrolment replaces the device keys, after which the old ones
  // could no longer be looked for in the log.
  for (auto& k : secrets_of(b)) secrets.push_back(k);

  // The same phrase again: a new device identity, and no reset.
  b.add_op("b_sent", "page_blob", "committed", 4);
  b.exec("UPDATE sync_state SET last_seen_user_seq = 4");
  auto idb2 = nlohmann::json::parse(b.enrol("sync_recover", p, relay.url()));
  EXPECT_NE(idb2["device_id"], idb["device_id"]);
  EXPECT_TRUE(wait_for([&] { return !listed_kex(b, idb2["device_id"]).empty(); }, std::chrono::seconds(30)))
      << "the second identity's key-exchange key was never published";
  EXPECT_NE(listed_kex(b, idb2["device_id"]), listed_kex(b, idb["device_id"]));
  EXPECT_EQ(b.row("b_sent"), "committed|1|4|2");
  EXPECT_EQ(b.text("SELECT last_seen_user_seq FROM sync_state"), "4");
  EXPECT_TRUE(b.has_worker());

  // A relay refusal (an account the relay never saw) leaves the working set-up whole.
  const auto before = b.json("sync_status");
  auto refused = b.enrol("sync_recover", never, relay.url());
  EXPECT_EQ(refused.rfind("ERR relay returned ", 0), 0u) << refused;
  EXPECT_EQ(b.json("sync_reveal_phrase"), p);
  EXPECT_EQ(b.json("sync_status"), before);
  EXPECT_EQ(b.row("b_sent"), "committed|1|4|2");
  EXPECT_TRUE(b.has_worker());

  // Another account's phrase: acknowledged rows stay committed without their relay data, unsent
  // rows stay unsent, the cursor goes back to 0.
  auto idq = nlohmann::json::parse(b.enrol("sync_init", q, relay.url()));
  EXPECT_NE(idq["user_id"], ida["user_id"]);
  // Was committed|1|4|2 until now: ciphertext and sequence belong to the old account and go, the
  // state stays.
  EXPECT_EQ(b.row("b_sent"), "committed|0|NULL|2");
  EXPECT_EQ(b.row("b_local"), "local_only|0|NULL|0");
  EXPECT_EQ(b.text("SELECT last_seen_user_seq FROM sync_state"), "0");
  EXPECT_EQ(b.json("sync_status")["user_id"], idq["user_id"]);

  // Sync on, one pass at once: the pass reaches the relay and is recorded as a success.
  EXPECT_EQ(a.invoke("sync_resume"), "null");
  auto pulled = a.json("sync_force_pull");
  EXPECT_NE(pulled["last_sync_at_ms"], nullptr) << pulled.dump();
  EXPECT_EQ(pulled["last_error"], nullptr) << pulled.dump();

  for (const auto* d : {&a, &b}) {
    expect_no_secret(*d, q);
    expect_no_secret(*d, never);
  }

  // No log line holds a word of any phrase used, nor a key of either device.
  for (auto* d : {&a, &b})
    for (auto& k : secrets_of(*d)) secrets.push_back(k);
  const std::string logged = log.text();
  // Guards the checks below, which would all pass on an empty or unreadable log.
  EXPECT_NE(logged.find("velbrin"), std::string::npos) << "nothing was logged";
  for (const auto& phrase : {p, q, never}) EXPECT_EQ(phrase_leak(logged, phrase), "");
  // The message does not include the key, so a failure does not print the secret itself.
  for (const auto& k : secrets) EXPECT_EQ(logged.find(k), std::string::npos) << "key logged";
}

TEST(SyncCommandRelay, DevicesRevocationAndAccount) {
  RelayProcess relay;
  const std::string p = phrase_of(20);
  Device a, b, c;
  auto ida = nlohmann::json::parse(a.enrol("sync_init", p, relay.url()));
  auto idb = nlohmann::json::parse(b.enrol("sync_recover", p, relay.url()));
  auto idc = nlohmann::json::parse(c.enrol("sync_recover", p, relay.url()));

  // add_op writes a fixed device id and created_at 1; the update turns the row into one from b at
  // 777. That makes b the only listed device with a last_seen_ms, which is thus taken from a's own
  // op log.
  a.add_op("from_b", "page_blob", "received", 3);
  a.exec("UPDATE op_log SET device_id = '" + idb["device_id"].get<std::string>() +
         "', created_at = 777 WHERE op_id = 'from_b'");
  auto list = a.json("sync_list_devices");
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  // Read from the raw text of the latest answer with ordered_json, because the plain json type
  // sorts its keys and would hide the order in which they were sent.
  const auto first = nlohmann::ordered_json::parse(a.answers.back())[0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "created_at", "revoked_at", "device_kex_pub",
                                            "device_sign_pub", "last_seen_ms"}));
  for (const auto& dv : list) {
    EXPECT_EQ(dv["label"], "test device");
    EXPECT_EQ(dv["last_seen_ms"], dv["id"] == idb["device_id"] ? nlohmann::json(777) : nlohmann::json(nullptr));
  }

  auto quota = a.json("sync_quota");
  EXPECT_TRUE(quota.contains("used") && quota.contains("tier")) << quota.dump();
  EXPECT_EQ(a.json("sync_account_email_status").contains("verified"), true);

  // Revoking itself does not rotate; revoking another moves the account to epoch 1.
  EXPECT_EQ(c.invoke("sync_revoke_device", R"({"targetDeviceId":)" + quoted(idc["device_id"]) + "}"), "null");
  EXPECT_EQ(relay_epoch(a, relay.url()), 0);
  EXPECT_EQ(a.invoke("sync_revoke_device", R"({"targetDeviceId":)" + quoted(idb["device_id"]) + "}"), "null");
  EXPECT_EQ(relay_epoch(a, relay.url()), 1);
  EXPECT_EQ(a.text("SELECT current_epoch FROM sync_state"), "1");
  EXPECT_EQ(a.text("SELECT COUNT(*) FROM settings WHERE key = 'sync_rotation_pending'"), "0");
  EXPECT_EQ(a.invoke("sync_revoke_device", R"({"targetDeviceId":"not-a-device"})").rfind("ERR revoke failed: ", 0), 0u);

  // Deleting the account forgets the set-up and stops the worker.
  EXPECT_TRUE(a.has_worker());
  EXPECT_EQ(a.invoke("sync_delete_account"), "null");
  EXPECT_FALSE(a.has_worker());
  EXPECT_EQ(a.json("sync_status")["configured"], false);
  EXPECT_EQ(a.invoke("sync_quota"), "ERR device not configured");
  (void)ida;
}

// A revocation whose rotation failed because the relay went away stays pending; once the relay is
// back on the same folder and port, a later tick of the worker completes the rotation.
TEST(SyncCommandRelay, ARotationFailedWhileTheRelayWasAwayCompletesOnALaterTick) {
  RelayProcess relay;
  const std::string url = relay.url();
  // Cuts the scheme off, leaving host and port, so that the second relay process can listen where
  // the first one did and the address stored on the devices stays valid.
  const std::string listen = url.substr(url.find("//") + 2);
  const std::string p = phrase_of(40);
  Device a, b;
  ASSERT_EQ(a.enrol("sync_init", p, url).rfind("{", 0), 0u);
  auto idb = nlohmann::json::parse(b.enrol("sync_recover", p, url));
  const std::string target = idb["device_id"];
  ASSERT_EQ(a.invoke("sync_resume"), "null");
  // Waits until b's worker has published its key, so that this is settled before b is revoked and
  // the relay stopped.
  ASSERT_TRUE(wait_for([&] { return !listed_kex(a, target).empty(); }, std::chrono::seconds(30)));

  std::optional<keys::DeviceKeys> device;
  std::string uid;
  {
    // Copies the keys and user id in a scope of its own, so the lock is released before the
    // requests and queries that follow.
    auto g = a.db->lock();
    device = *keys::load_device_keys(g->conn());
    uid = *config::load(g->conn())->user_id;
  }
  // The revocation reaches the relay (as sync_revoke_device's first request does); then the relay
  // stops before the rotation that follows it.
  ASSERT_TRUE(wire::devices::revoke_device(url, *device, uid, target));
  relay.stop();
  wire::epochs::RelayEpochs epochs(url, uid, *device);
  // With the relay stopped the rotation has to fail, and the target's id is left in the settings
  // as the note for a later attempt.
  EXPECT_FALSE(rotation::rotate_or_keep_pending(*a.db, *device, epochs, target));
  // The inner SELECT gives NULL when the row is absent, which IFNULL turns into a dash; a finished
  // rotation thus reads differently from a failed query.
  const std::string pending = "SELECT IFNULL((SELECT value FROM settings WHERE key = 'sync_rotation_pending'), '-')";
  EXPECT_EQ(a.text(pending), target);
  auto nudge = [&] {
    auto g = a.db->lock();
    config::nudge_sync_worker(*a.slot, g->conn());
  };
  nudge();  // a tick while the relay is still away fails again and keeps it
  // Leaves the nudged worker half a second for its attempt, since a check made at once could pass
  // before it had tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(a.text(pending), target);
  EXPECT_EQ(a.text("SELECT current_epoch FROM sync_state"), "0");

  // Reuses the data folder of the first relay, so account and revocation are still known. The
  // first object stays in scope and is destroyed after this one.
  RelayProcess back({}, relay.data_dir(), listen);
  ASSERT_EQ(back.url(), url);
  // Nudges on each poll, about every 50 ms, and so does not depend on the worker's own timing.
  EXPECT_TRUE(wait_for([&] {
    nudge();
    return a.text(pending) == "-";
  }, std::chrono::seconds(60))) << "the pending rotation never completed";
  // Local state and relay must both arrive at 1; either alone would be half a rotation.
  EXPECT_EQ(a.text("SELECT current_epoch FROM sync_state"), "1");
  EXPECT_EQ(relay_epoch(a, url), 1);
}

TEST(SyncCommandRelay, DeletionSwitchedOffKeepsEverything) {
  RelayProcess relay({"--no-account-deletion"});
  Device a;
  ASSERT_EQ(a.enrol("sync_init", phrase_of(30), relay.url()).rfind("{", 0), 0u);
  const auto before = a.json("sync_status");
  // The relay's refusal is passed on, and the local set-up may be forgotten only after a
  // successful deletion: status and worker are the same as before.
  EXPECT_EQ(a.invoke("sync_delete_account"), "ERR endpoint_disabled");
  EXPECT_EQ(a.json("sync_status"), before);
  EXPECT_TRUE(a.has_worker());
}

TEST(SyncCommandRelay, HealthAnswers) {
  RelayProcess relay;
  Device d;
  auto health = [&](const std::string& url) { return d.invoke("sync_relay_health", R"({"relayUrl":)" + quoted(url) + "}"); };
  const auto plain = health(relay.url());
  ASSERT_EQ(plain.rfind("{", 0), 0u) << plain;
  EXPECT_EQ(nlohmann::json::parse(plain)["mode"], "multi_user");
  // One leading space and three trailing slashes are removed before the request, so the answer is
  // identical.
  EXPECT_EQ(health(" " + relay.url() + "///"), plain);

  using wire::testing::FaultServer;
  using wire::testing::Step;
  // Builds a handler that sends one complete response without delay. Status and body are captured
  // by value, because the handler runs after this call has returned.
  auto answer = [](std::string status, std::string body) {
    return [status, body](const wire::testing::SeenRequest&) {
      return std::vector<Step>{{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body,
                                std::chrono::milliseconds(0)}};
    };
  };
  FaultServer not_json(answer("200 OK", "<html>hi</html>"));
  EXPECT_EQ(health(not_json.url()).rfind("ERR decode healthz: ", 0), 0u);
  FaultServer missing_page(answer("404 Not Found", "{}"));
  EXPECT_EQ(health(missing_page.url()), "ERR relay returned 404 Not Found");
  // The body is 70 * 1024 + 2 = 71682 bytes, one well-formed JSON string, so unlike the HTML page
  // above it is not malformed as sent.
  FaultServer huge(answer("200 OK", "\"" + std::string(70 * 1024, 'a') + "\""));
  EXPECT_EQ(health(huge.url()).rfind("ERR decode healthz: ", 0), 0u);
  // Sends nothing for seven seconds. A connection that brings no response has to be reported as
  // unreachable, not as a decoding error.
  FaultServer silent([](const wire::testing::SeenRequest&) {
    return std::vector<Step>{{"", std::chrono::milliseconds(7000)}};
  });
  EXPECT_EQ(health(silent.url()).rfind("ERR can't reach " + silent.url() + ": ", 0), 0u);
}

}  // namespace
}  // namespace velbrin::sync::commands
