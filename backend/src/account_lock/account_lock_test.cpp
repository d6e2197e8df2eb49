/*
 * Runs the account lock against database files on disk: encrypting, changing and removing the
 * passphrase, locking and unlocking, following another device's lock, and deleting all data. Most
 * tests build a Device around one file and one engine, call account_lock functions on its handle,
 * then compare the file's bytes, the settings, the op_log and the key store. The remembered key
 * and the waiting path belong to the process rather than to a Device, so the fixture clears both
 * before a test starts. The rules for choosing an action and for parsing the setting are pure and
 * are checked from tables without a file.
 */
#include <cstdlib>
#include <future>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_lock/delete_all.h"
#include "account_lock/encryption_commands.h"
#include "account_lock/follow.h"
#include "account_lock/lock_commands.h"
#include "account_lock/lock_setting.h"
#include "account_lock/register.h"
#include "account_lock/unlock_clock.h"
#include "account_lock/unlock_key.h"
#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "crypto/rekey.h"
#include "crypto/launch_open.h"
#include "db/open.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "op_log/emit.h"
#include "op_log/hlc.h"
#include "time/time.h"
#include "../../tests/store/session_bus.h"

namespace velbrin {
namespace {

namespace fs = std::filesystem;
using account_lock::AccountLock;

// The remembered key is sealed under a seal key that only a credential store keeps: these checks
// run an unlocked gnome-keyring on a private session bus of their own.
class KeyringBus : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test, so the keyring is up before a test stores a
  // key.
  void SetUp() override {
    bus_ = std::make_unique<testing::SessionBus>(
        std::vector<std::string>{VELBRIN_SOURCE_DIR "/backend/tests/store/start_keyring.sh"});
    // The address exists only once the bus runs. The final 1 replaces a desktop session's own
    // address, which keeps test keys out of the user's keyring.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<testing::SessionBus> bus_;
};
// GoogleTest takes ownership of the environment, so it is not deleted here. Registering during
// static initialization puts it in place before the test run begins.
[[maybe_unused]] ::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new KeyringBus);

// Quotes, a backslash and non-ASCII text: the passphrase must reach the engine byte for byte.
const std::string kFirst = "it's \"my\" \\diary\\ ünï";
// Shares no text with kFirst, so a search for one passphrase cannot match the other. Its last five
// characters take three bytes each in UTF-8.
const std::string kSecond = "second 'pass' 日記帳です";

// Binary mode keeps the bytes as stored, which the search for leftover passphrases relies on. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The passphrase's bytes as they are and as a JSON text holds them (quotes and backslashes escaped).
bool holds_passphrase(const std::string& raw, const std::string& p) {
  // dump() adds outer quotes, which substr drops because the text may sit inside a longer JSON
  // string: a"b dumps to six characters, and the middle four, a\"b, are searched for.
  const std::string json = nlohmann::json(p).dump();
  return raw.find(p) != std::string::npos || raw.find(json.substr(1, json.size() - 2)) != std::string::npos;
}

// Nothing can be escaped inside single quotes in sh, so an apostrophe closes the quotes, adds an
// escaped one and opens them again: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One device: a database file in its own directory, the handle to it and the engine that stamps
// its operations. Two of them in one test play two devices of the same account.
class Device {
 public:
  // The directory has to exist before the open. The file starts as plaintext because no passphrase
  // is given, and file_ has to name the same file that open_database creates there.
  explicit Device(const fs::path& dir) : dir_(dir), file_(dir / "lodrane.db") {
    fs::create_directories(dir);
    auto h = crypto::open_database(dir, std::nullopt);
    EXPECT_TRUE(h) << h.error().message;
    db_ = std::move(*h);
  }
  db::DbHandle& db() { return *db_; }
  const fs::path& file() const { return file_; }
  const fs::path& dir() const { return dir_; }
  // Starts from a zero clock instead of loading one, which suits a database that was just created.
  op_log::OpLogEngine engine{op_log::HlcState{}};

  // The outer Result fails when the lock or the query does, for instance when the live connection
  // has no settings table. The inner optional stands for the column's value, hence the double
  // dereference in the tests.
  Result<std::optional<std::string>> setting(std::string_view key) {
    // The guard lasts for this call only, so it is free again before a test passes the same handle
    // to an account_lock function that locks it.
    auto g = db_->lock();
    if (!g) return fail(g.error());
    return g->conn().query_row("SELECT value FROM settings WHERE key = ?1", {std::string(key)},
                               [](const db::Row& r) { return r.opt_text(0); });
  }
  // A failed query gives -1, which equals none of the expected counts, so the caller's comparison
  // fails as well.
  std::int64_t count(std::string_view sql) {
    auto g = db_->lock();
    EXPECT_TRUE(g);
    auto n = g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
  // ASSERT returns from this helper only. The test goes on after a failed statement, with the
  // failure recorded.
  void exec(std::string_view sql, const db::Params& p = {}) {
    auto g = db_->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << r.error().message;
  }

 private:
  fs::path dir_, file_;
  // Tests keep this one handle through lock, unlock and rekey; the connection behind it is what
  // changes.
  db::SharedHandle db_;
};

class AccountLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLCipher keeps cipher_default_kdf_iter for the whole process, so setting it on a throwaway
    // connection also covers the databases opened later. The low count makes the many key
    // derivations quick. It must come before a Device encrypts anything, since a file opens only
    // with the count it was written with.
    auto c = db::Connection::open(":memory:", db::OpenMode::Memory);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("PRAGMA cipher_default_kdf_iter = 1000;"));
    // /dev/shm is held in memory, which spares the disk during the rewrites; /tmp serves where it
    // is absent. mkdtemp writes the unique suffix over the X characters, so it needs a writable
    // buffer.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_lock_XXXXXX");
    root_ = mkdtemp(tmpl.data());
    // Points into the fresh directory, so it has to follow mkdtemp; whatever is written below it
    // goes away with root_.
    setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    // Flatpak sets this inside its sandbox. Without it the tests behave the same wherever they are
    // started.
    unsetenv("FLATPAK_ID");
    // A key or path left by the previous test would otherwise let this one open a file, or report
    // a waiting one, that it never set up.
    account_lock::remember_unlock_key(std::nullopt);
    account_lock::set_pending_unlock(std::nullopt);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw. The Devices are locals of the test body, so their
    // files are already closed by now.
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// Walks one file from plaintext to encrypted, locked and unlocked. While locked, queries fail on
// missing tables and the commands that would change the file ask for an unlock first.
TEST_F(AccountLockTest, LockMakesCommandsFailUntilTheRightPassphraseUnlocks) {
  Device d(root_ / "data");
  sync::config::WorkerSlot slot;
  // A plaintext file is never locked.
  ASSERT_TRUE(account_lock::lock(d.db()));
  EXPECT_EQ(d.count("SELECT count(*) FROM lineages"), 0);  // the file is still live

  ASSERT_TRUE(account_lock::setup_encryption(d.db(), d.engine, kFirst));
  ASSERT_TRUE(account_lock::lock(d.db()));
  ASSERT_TRUE(account_lock::lock(d.db()));  // twice: the stand-in changes nothing
  // The missing table shows that the live connection is now an empty database and no longer the
  // file.
  auto r = d.setting("encryption_enabled");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: settings");
  EXPECT_EQ(*account_lock::check_encryption_status(d.db()), true);  // from the waiting path
  EXPECT_EQ(account_lock::setup_encryption(d.db(), d.engine, kSecond).error().message, "unlock the app first");
  EXPECT_EQ(account_lock::change_passphrase(d.db(), d.engine, kFirst, kSecond).error().message, "unlock the app first");
  EXPECT_EQ(account_lock::delete_all_data(d.db(), d.dir()).error().message, "unlock the app first");

  // A wrong passphrase is a normal answer, a successful Result holding false. The path keeps
  // waiting, so another attempt can follow without a new lock.
  EXPECT_EQ(*account_lock::unlock(d.db(), slot, "wrong passphrase"), false);
  EXPECT_EQ(account_lock::pending_unlock(), d.file().string());
  EXPECT_EQ(*account_lock::unlock(d.db(), slot, kFirst), true);
  EXPECT_FALSE(account_lock::pending_unlock());
  EXPECT_EQ(**d.setting("encryption_enabled"), "true");
  // Unlocking also remembers the passphrase that worked.
  EXPECT_EQ(account_lock::remembered_unlock_key(), kFirst);
}

// The passphrase lives in the file's encryption, the key store, the remembered key and the
// account_lock setting. After each successful command these places must agree, and refused
// commands must leave them alone.
TEST_F(AccountLockTest, EncryptChangeAndRemoveKeepEveryRecordInStep) {
  // The apostrophe in the directory name tests that paths are quoted properly wherever they enter
  // SQL or a shell command.
  Device d(root_ / "it's data");
  // Seven characters, one below the minimum.
  EXPECT_EQ(account_lock::setup_encryption(d.db(), d.engine, "seven77").error().message,
            "the passphrase needs at least 8 characters");
  // Both passphrases are unacceptable here, and the answer names the new one: its length is
  // checked before the current passphrase is.
  EXPECT_EQ(account_lock::change_passphrase(d.db(), d.engine, "wrong", "short").error().message,
            "the new passphrase needs at least 8 characters");
  // The file is still plaintext, so no current passphrase can be right.
  EXPECT_EQ(account_lock::change_passphrase(d.db(), d.engine, "not encrypted", kSecond).error().message,
            "that is not the current passphrase");
  // Eight characters in sixteen bytes of UTF-8: the minimum counts characters, not bytes.
  EXPECT_EQ(account_lock::count_chars("éééééééé"), 8u);

  ASSERT_TRUE(account_lock::setup_encryption(d.db(), d.engine, kFirst));
  EXPECT_TRUE(crypto::looks_encrypted(d.file()));
  EXPECT_EQ(crypto::load_database_key(d.file()), kFirst);
  EXPECT_EQ(**d.setting("account_lock"), account_lock::lock_to_json({kFirst, true}));
  EXPECT_EQ(account_lock::setup_encryption(d.db(), d.engine, kSecond).error().message, "the lock is already on");
  EXPECT_EQ(account_lock::change_passphrase(d.db(), d.engine, "wrong passphrase", kSecond).error().message,
            "that is not the current passphrase");

  ASSERT_TRUE(account_lock::change_passphrase(d.db(), d.engine, kFirst, kSecond));
  // The old passphrase must stop opening the file itself, not merely vanish from the records.
  EXPECT_FALSE(crypto::open_keyed(d.file(), kFirst));
  EXPECT_EQ(crypto::load_database_key(d.file()), kSecond);
  EXPECT_EQ(account_lock::remembered_unlock_key(), kSecond);
  // One operation from the setup and one from the change. The refused calls around them recorded
  // nothing.
  EXPECT_EQ(d.count("SELECT count(*) FROM op_log WHERE op_kind = 'setting_op'"), 2);

  ASSERT_TRUE(account_lock::remove_encryption(d.db(), d.engine, kSecond));
  EXPECT_FALSE(*account_lock::check_encryption_status(d.db()));
  EXPECT_EQ(**d.setting("encryption_enabled"), "false");
  // The off value carries no passphrase, so the setting holds no secret once encryption is
  // removed.
  EXPECT_EQ(**d.setting("account_lock"), R"({"on":false})");
  EXPECT_FALSE(crypto::load_database_key(d.file()));
  EXPECT_FALSE(account_lock::remembered_unlock_key());
  // The operations of the setup and the change once held passphrases; removing encryption must
  // blank those older payloads too, since the file is readable again.
  EXPECT_EQ(d.count("SELECT count(*) FROM op_log WHERE op_kind = 'setting_op' AND "
                    "CAST(payload_blob AS TEXT) LIKE '%passphrase%'"),
            0);
  // Neither passphrase survives anywhere in the now plaintext file, free pages included, and
  // readers nobody here wrote open it.
  const std::string raw = slurp(d.file());
  // Searches raw bytes instead of using SQL, because deleted content can stay in free pages that
  // no query shows.
  for (const auto& p : {kFirst, kSecond}) EXPECT_FALSE(holds_passphrase(raw, p)) << p;
  const std::string q = sh_quote(d.file().string());
  // The pipeline's exit status is grep's, and -x accepts only a whole line reading ok, so an error
  // message from sqlite3 gives a nonzero result.
  EXPECT_EQ(std::system(("sqlite3 " + q + " 'PRAGMA integrity_check;' | grep -qx ok").c_str()), 0);
  // The path travels as an argument and not inside the Python source, so shell quoting is all it
  // needs.
  EXPECT_EQ(std::system(("python3 -c 'import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute(\"SELECT * FROM "
                         "settings\").fetchall()' " + q).c_str()),
            0);
}

// The three encryption commands, run as the page runs them, announce every report of the file
// rewrite with "rekey-progress"; rekey_progress, asked at each announcement while the command still
// runs, answers that report: from 0, in order, to the total, then ended. A refused change announces
// nothing and leaves the figures ended.
TEST_F(AccountLockTest, EncryptionCommandsAnnounceTheRewriteInOrderToTheTotal) {
  const fs::path dir = root_ / "data";
  fs::create_directories(dir);
  auto opened = crypto::open_database(dir, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  db::SharedHandle db = *opened;
  {
    // Enough rows for the rewrite to take many steps.
    auto g = db->lock();
    // One transaction for all rows, since otherwise each of the 3000 inserts would commit by
    // itself. The guard ends with this block, before the commands need the connection.
    ASSERT_TRUE(g->conn().execute_batch("BEGIN"));
    // 3000 values of 400 bytes make about 1.2 MB. The fill letter cycles through a to z, so row 27
    // is filled with b.
    for (int i = 0; i < 3000; ++i)
      ASSERT_TRUE(g->conn().execute("INSERT INTO settings (key, value) VALUES (?1, ?2)",
                                    {"filler_" + std::to_string(i), std::string(400, 'a' + i % 26)}));
    ASSERT_TRUE(g->conn().execute_batch("COMMIT"));
  }
  // Holds the database handle, the engine and the worker slot for the commands; all three are in
  // place before the first invoke.
  dispatch::StateRegistry state;
  state.manage(db);
  state.manage(std::make_shared<op_log::OpLogEngine>(op_log::HlcState{}));
  state.manage(std::make_shared<sync::config::WorkerSlot>());
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher{table, state};
  // Sends one command as a message and blocks until its outcome arrives. args is spliced in as it
  // stands, so it must already be valid JSON. A failure comes back with an ERR prefix, which lets
  // one string comparison cover both outcomes.
  auto invoke = [&](const std::string& cmd, const std::string& args) {
    auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc);
    // The args pointer handed to the dispatcher points into this document, so the document is
    // shared to stay alive as long as the command may read it.
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    // A promise can only be moved; holding it in a shared_ptr keeps the callback copyable.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    EXPECT_TRUE(dispatcher.invoke_dispatch(cmd, shared, &shared->root()["args"], nullptr, [promise](dispatch::Outcome o) {
      promise->set_value(o ? *o : "ERR " + o.error().message);
    }));
    return fut.get();
  };
  std::vector<std::string> events;
  std::vector<nlohmann::json> heard;
  account_lock::SecurityHooks hooks;
  // Runs in the middle of an encryption command and waits for a second one. rekey_progress must
  // therefore answer without waiting for the running command, or the test would hang here.
  hooks.emit = [&](const dispatch::Call&, const char* event) {
    events.emplace_back(event);
    heard.push_back(nlohmann::json::parse(invoke("rekey_progress", "{}")));
  };
  // Fills the table the dispatcher was built on, so it has to come before the first invoke.
  account_lock::register_security_commands(table, std::move(hooks));

  // Encodes as a JSON string, so the quotes and backslashes in kFirst survive being spliced into
  // args.
  const auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // The order matters, as each case starts from the file the previous one left: encrypted with
  // kFirst, then with kSecond, then plaintext.
  struct Case {
    std::string cmd, args;
  } cases[] = {
      {"setup_encryption", R"({"passphrase":)" + q(kFirst) + "}"},
      {"change_passphrase", R"({"current":)" + q(kFirst) + R"(,"next":)" + q(kSecond) + "}"},
      {"remove_encryption", R"({"current":)" + q(kSecond) + "}"},
  };
  for (const auto& c : cases) {
    events.clear();
    heard.clear();
    // A command that succeeds without a value replies with JSON null.
    EXPECT_EQ(invoke(c.cmd, c.args), "null") << c.cmd;
    // Three reports are the least that show a start, a step between and an end.
    ASSERT_GE(heard.size(), 3u) << c.cmd;
    for (const auto& e : events) EXPECT_EQ(e, "rekey-progress");
    // The first report fixes the total, and the later ones must repeat it.
    const auto total = heard.front()["total"].get<std::int64_t>();
    EXPECT_GT(total, 0) << c.cmd;
    EXPECT_EQ(heard.front(), (nlohmann::json{{"running", true}, {"done", 0}, {"total", total}})) << c.cmd;
    EXPECT_EQ(heard.back(), (nlohmann::json{{"running", false}, {"done", total}, {"total", total}})) << c.cmd;
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_GT(heard[i]["done"], heard[i - 1]["done"]) << c.cmd;
      EXPECT_EQ(heard[i]["total"], total) << c.cmd;
      // Only the last report may say the rewrite has ended: with four reports, i = 1 and 2 expect
      // running and i = 3 does not.
      EXPECT_EQ(heard[i]["running"], i + 1 < heard.size()) << c.cmd;
    }
  }
  // The file is plaintext again at this point, so the change is refused before a rewrite starts.
  events.clear();
  EXPECT_EQ(invoke("change_passphrase", R"({"current":"not the passphrase","next":"long enough now"})"),
            "ERR that is not the current passphrase");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(nlohmann::json::parse(invoke("rekey_progress", "{}"))["running"], false);
}

// Once the file is rewritten, its key is kept before anything else can fail, and a later failure
// says that the file has changed.
TEST_F(AccountLockTest, AFailureAfterTheRewriteStillKeepsTheNewKey) {
  Device d(root_ / "data");
  // Lets the rewrite succeed and then stops the setup at its first insert into settings. The
  // trigger is part of the database, so it is still there in the rewritten file.
  d.exec("CREATE TRIGGER frozen BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings are frozen'); END");
  auto r = account_lock::setup_encryption(d.db(), d.engine, kFirst);
  ASSERT_FALSE(r);
  // The prefix tells the user that the file did change, and the trigger's own text gives the
  // reason for the failure.
  EXPECT_EQ(r.error().message, std::string(account_lock::kNowEncrypted) + "settings are frozen");
  EXPECT_TRUE(crypto::looks_encrypted(d.file()));
  EXPECT_EQ(crypto::load_database_key(d.file()), kFirst);
  EXPECT_EQ(account_lock::remembered_unlock_key(), kFirst);
  EXPECT_EQ(d.count("SELECT count(*) FROM lineages"), 0);  // the reopened file is live
}

// A reopen that fails after the rewrite leaves the stand-in live and the path waiting, so the lock
// screen can open the file.
TEST_F(AccountLockTest, AFailedReopenLeavesThePathForTheLockScreen) {
  Device d(root_ / "data");
  sync::config::WorkerSlot slot;
  const fs::path aside = d.dir() / "aside.db";
  // Steps in at the "done" step, before the reopen: the encrypted file is moved aside and
  // something that is no database takes its name.
  crypto::set_step_hook([&](std::string_view step) {
    if (step != "done") return;
    fs::rename(d.file(), aside);
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // reopen. They matter, since SQLite would accept an empty file as a new database.
    std::ofstream(d.file()) << std::string(8192, 'x');
  });
  auto r = account_lock::setup_encryption(d.db(), d.engine, kFirst);
  // Cleared before the first ASSERT, because an early return would leave a hook that refers to
  // locals already gone.
  crypto::set_step_hook({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(std::string(account_lock::kNowEncrypted) + "failed to reopen the db: "))
      << r.error().message;
  EXPECT_EQ(account_lock::pending_unlock(), d.file().string());
  EXPECT_EQ(d.setting("x").error().message, "no such table: settings");

  // Puts the encrypted file back over the filler, so the waiting path names a real database again
  // and kFirst opens it.
  fs::rename(aside, d.file());
  EXPECT_EQ(*account_lock::unlock(d.db(), slot, kFirst), true);
  EXPECT_EQ(d.count("SELECT count(*) FROM lineages"), 0);
}

// Imitates a start without a stored key: the app runs on an in-memory database until the
// passphrase arrives, and only then may a sync worker start.
TEST_F(AccountLockTest, UnlockAfterALaunchThatNeededThePassphrase) {
  fs::path file;
  {
    // The block closes the first connection before the pretended launch, as ending the app would.
    Device d(root_ / "data");
    file = d.file();
    ASSERT_TRUE(account_lock::setup_encryption(d.db(), d.engine, kFirst));
  }
  crypto::delete_database_key();
  auto mem = db::open_in_memory_with_schema();
  ASSERT_TRUE(mem);
  auto handle = db::share(std::move(*mem));
  // Records why the launch failed and which file it was; the later unlock has no other source for
  // the path.
  account_lock::record_startup_failure(file.string(), std::string(crypto::kPassphraseRequired), true);
  // ordered_json keeps the keys in the order written. A plain json would sort db_path first, and
  // the texts would differ.
  EXPECT_EQ(account_lock::startup_failure_json().dump(),
            nlohmann::ordered_json({{"message", std::string(crypto::kPassphraseRequired)},
                                    {"db_path", file.string()},
                                    {"needs_passphrase", true}})
                .dump());
  // The stand-in has every table, but deleting there would reach nothing of the real file.
  EXPECT_EQ(account_lock::delete_all_data(*handle, root_ / "data").error().message, "unlock the app first");

  sync::config::WorkerSlot slot;
  int spawned = 0;
  // Counts its calls and succeeds without a worker, so the test sees when unlock asks for one.
  auto spawn = [&]() -> Result<std::optional<sync::config::SyncWorkerHandle>> {
    ++spawned;
    return std::optional<sync::config::SyncWorkerHandle>{};  // sync keys not configured
  };
  EXPECT_EQ(*account_lock::unlock(*handle, slot, kSecond, spawn), false);
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(*account_lock::unlock(*handle, slot, kFirst, spawn), true);
  EXPECT_EQ(spawned, 1);
  // The key was deleted before the launch, so finding it here means the unlock stored it again.
  EXPECT_EQ(crypto::load_database_key(file), kFirst);
  EXPECT_TRUE(account_lock::startup_failure_json().is_null());
  EXPECT_FALSE(account_lock::pending_unlock());
}

// After a launch that could not open the file, the engine was loaded from the empty stand-in; the
// unlock raises it to the file's clock, whichever of its stored pair and its newest stamp is ahead.
TEST_F(AccountLockTest, TheFirstStampAfterAnUnlockIsAboveTheFilesStamps) {
  const std::int64_t now = time::now_ms();
  // In the first case the stored pair is an hour ahead and the newest stamp a minute; in the
  // second the pair is a minute ahead and the stamp two hours. An unlock that looked at just one
  // source would fail one of them.
  struct Case {
    const char* name;
    op_log::HlcState stored;   // the hlc_state row
    std::int64_t newest_stamp;  // the largest op_log stamp
  } cases[] = {
      {"the stored pair is ahead", {now + 3'600'000, 70'000}, hlc::pack(now + 60'000, 1)},
      {"an operation is ahead", {now + 60'000, 2}, hlc::pack(now + 7'200'000, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file;
    {
      Device d(root_ / c.name);
      file = d.file();
      ASSERT_TRUE(account_lock::setup_encryption(d.db(), d.engine, kFirst));
      // Written straight into the row, because the engine's own clock would not run this far
      // ahead.
      d.exec("UPDATE hlc_state SET physical_ms = ?1, logical = ?2 WHERE id = 1",
             {c.stored.physical_ms, static_cast<std::int64_t>(c.stored.logical)});
      d.exec("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
             "VALUES ('ahead', 'setting_op', x'7b7d', ?1, 'received', 1, 1)",
             {c.newest_stamp});
    }
    crypto::delete_database_key();

    // The launch: the stand-in stands in and the engine loads from it.
    auto mem = db::open_in_memory_with_schema();
    ASSERT_TRUE(mem);
    auto handle = db::share(std::move(*mem));
    std::shared_ptr<op_log::OpLogEngine> engine;
    {
      // The inner block gives the guard back before unlock locks the same handle.
      auto g = handle->lock();
      ASSERT_TRUE(g);
      auto loaded = hlc::load(g->conn());
      ASSERT_TRUE(loaded);
      engine = *loaded;
    }
    EXPECT_EQ(engine->state(), op_log::HlcState{});
    // Must come before the unlock, which is the moment the registered engine is raised.
    account_lock::follow_clock_on_unlock(engine);
    account_lock::record_startup_failure(file.string(), std::string(crypto::kPassphraseRequired), true);
    sync::config::WorkerSlot slot;
    ASSERT_EQ(*account_lock::unlock(*handle, slot, kFirst), true);

    auto g = handle->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(op_log::emit_setting_op(*engine, g->conn(), "theme", "dark"));
    // Searches for theme because the log also holds the setup's lock operation and the row
    // inserted above.
    auto newest = g->conn().query_row("SELECT hlc_ts FROM op_log WHERE op_kind = 'setting_op' AND "
                                      "CAST(payload_blob AS TEXT) LIKE '%theme%'",
                                      {}, [](const db::Row& r) { return r.integer(0); });
    ASSERT_TRUE(newest) << newest.error().message;
    EXPECT_GT(*newest, c.newest_stamp);
    EXPECT_GT(*newest, hlc::pack(c.stored));
    const auto after = engine->state();
    // Pairs compare the physical part first and the logical part only on a tie, which is the order
    // of the clock.
    EXPECT_GT(std::pair(after.physical_ms, after.logical), std::pair(c.stored.physical_ms, c.stored.logical));
  }
  // Drops the registration, which would otherwise outlast this test and reach the unlocks of later
  // ones.
  account_lock::follow_clock_on_unlock(nullptr);
}

// A key store that remembers in memory what the follower asked of it.
struct FakeKeys final : crypto::DatabaseKeyStore {
  // Mutable because the interface declares save and delete_key const. Tests read it directly to
  // see the last key stored.
  mutable std::optional<std::string> key;
  std::optional<std::string> load(const fs::path&) const override { return key; }
  Result<void> save(std::string_view k) const override {
    key = std::string(k);
    return ok();
  }
  void delete_key() const override { key.reset(); }
};

// Carries device A's account_lock operations to device B as the merge would: the operations are
// stored in B's log and the newest value lands in B's settings row.
void carry_lock_ops(Device& a, Device& b) {
  // Copied out first, so A's guard is released before B's database is touched.
  std::vector<std::pair<std::string, db::Blob>> ops;
  {
    auto g = a.db().lock();
    ASSERT_TRUE(g);
    // Oldest first, so the last write into B's settings below is A's newest value.
    auto rows = g->conn().query_map(
        "SELECT op_id, payload_blob FROM op_log WHERE op_kind = 'setting_op' ORDER BY hlc_ts", {},
        [](const db::Row& r) -> Result<std::pair<std::string, db::Blob>> {
          return std::pair{*r.text(0), *r.blob(1)};
        });
    ASSERT_TRUE(rows);
    ops = std::move(*rows);
  }
  for (const auto& [id, payload] : ops) {
    // An operation B already has is ignored, so B keeps its own payload even if A has blanked its
    // copy since. The carried rows share the stamp 1, which leaves their order to the rowid.
    b.exec("INSERT OR IGNORE INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
           "VALUES (?1, 'setting_op', ?2, 1, 'received', 1, 1)",
           {id, payload});
    // The payload's value is itself JSON kept as a string, and that inner text is what the
    // settings row stores.
    auto j = nlohmann::json::parse(payload);
    b.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('account_lock', ?1)",
           {j["value"].get<std::string>()});
  }
}

// After each command on A, B must take the matching action, end with the same encryption and key,
// and then find nothing more to do.
TEST_F(AccountLockTest, TwoDevicesFollowOneStreamOfLockOperations) {
  using K = account_lock::LockAction::Kind;
  Device a(root_ / "a");
  Device b(root_ / "b");
  FakeKeys keys;
  b.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'morning', '2026-01-01T00:00:00+00:00')");

  // Nothing to do on a plaintext device without a setting.
  EXPECT_FALSE(*account_lock::follow_account_lock(b.db(), b.engine, keys));

  // The steps build on one another, each using the passphrase the previous one set. An empty
  // opens_with means that B ends as plaintext with no stored key.
  struct Step {
    std::function<Result<void>()> on_a;
    K expected;
    std::optional<std::string> opens_with;
  } steps[] = {
      {[&] { return account_lock::setup_encryption(a.db(), a.engine, kFirst); }, K::Lock, kFirst},
      {[&] { return account_lock::change_passphrase(a.db(), a.engine, kFirst, kSecond); }, K::Rekey, kSecond},
      {[&] { return account_lock::remove_encryption(a.db(), a.engine, kSecond); }, K::Unlock, std::nullopt},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.on_a());
    carry_lock_ops(a, b);
    account_lock::remember_unlock_key(std::nullopt);  // B finds its key through the key store
    auto done = account_lock::follow_account_lock(b.db(), b.engine, keys);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->kind, s.expected) << account_lock::describe(**done);
    EXPECT_EQ(keys.key, s.opens_with);
    EXPECT_EQ(crypto::looks_encrypted(b.file()), s.opens_with.has_value());
    EXPECT_EQ(b.count("SELECT count(*) FROM lineages"), 1);  // the live connection is the file again
    EXPECT_FALSE(*account_lock::follow_account_lock(b.db(), b.engine, keys));  // in line now
  }
  EXPECT_EQ(**b.setting("encryption_enabled"), "false");
  // The operations carried to B arrived with passphrases at first; following the removal must
  // blank B's copies as well.
  EXPECT_EQ(b.count("SELECT count(*) FROM op_log WHERE CAST(payload_blob AS TEXT) LIKE '%passphrase%'"), 0);
  const std::string raw = slurp(b.file());
  for (const auto& p : {kFirst, kSecond}) EXPECT_FALSE(holds_passphrase(raw, p)) << p;

  // An encrypted device in an account with no lock shares its own.
  Device c(root_ / "c");
  ASSERT_TRUE(account_lock::setup_encryption(c.db(), c.engine, kFirst));
  // Leaves C encrypted without an account-wide setting. The fake store is empty after the last
  // step, so the passphrase C shares is the one its setup remembered.
  c.exec("DELETE FROM settings WHERE key = 'account_lock'");
  auto shared = account_lock::follow_account_lock(c.db(), c.engine, keys);
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*shared)->kind, K::Share);
  EXPECT_EQ(**c.setting("account_lock"), account_lock::lock_to_json({kFirst, true}));
}

TEST(AccountLockDecide, DecisionTableAndSettingText) {
  using K = account_lock::LockAction::Kind;
  // off is default-built: switched off and without a passphrase.
  const AccountLock on{"Pass phrase", true}, off{};
  // The rows pair the setting with the state of the file and the known key. An encrypted file
  // without a key gives no action, as nothing could open it. A key that differs only in letter
  // case still means Rekey. An empty want stands for nothing to do.
  struct Case {
    std::optional<AccountLock> setting;
    bool encrypted;
    std::optional<std::string> key;
    std::optional<K> want;
  } cases[] = {
      {std::nullopt, true, "k", K::Share},       {std::nullopt, true, std::nullopt, std::nullopt},
      {std::nullopt, false, std::nullopt, std::nullopt}, {off, true, "k", K::Unlock},
      {off, false, std::nullopt, std::nullopt},  {off, true, std::nullopt, std::nullopt},
      {on, false, std::nullopt, K::Lock},        {on, true, "Pass phrase", std::nullopt},
      {on, true, "pass phrase", K::Rekey},       {on, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = account_lock::decide(c.setting, c.encrypted, c.key);
    EXPECT_EQ(d ? std::optional<K>(d->kind) : std::nullopt, c.want);
  }
  // A lock that is on but has no usable passphrase is rejected, not read as off, since reading it
  // as off could decrypt other devices. A passphrase next to an off lock is dropped.
  struct Text {
    std::string text;
    std::optional<AccountLock> want;
  } texts[] = {
      {R"({"on":true,"passphrase":"a\"b"})", AccountLock{"a\"b", true}},
      {R"({"on":false,"passphrase":"x"})", off},
      {R"({"on":true})", std::nullopt},
      {R"({"on":"true","passphrase":"x"})", std::nullopt},
      {R"({"on":true,"passphrase":""})", std::nullopt},
      {"[true]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& t : texts) EXPECT_EQ(account_lock::parse_lock(t.text), t.want) << t.text;
  EXPECT_EQ(account_lock::lock_to_json({"日記", true}), R"({"on":true,"passphrase":"日記"})");
  // Without a passphrase the lock is written as off, so the text never claims a lock that nobody
  // could open.
  EXPECT_EQ(account_lock::lock_to_json({std::nullopt, true}), R"({"on":false})");
}

// Checks the failing path first: the trigger makes one delete abort, after which rows and files
// must still be there. Then the same call succeeds with the trigger gone.
TEST_F(AccountLockTest, DeleteAllDataIsOneTransactionAndRemovesBlobsAfterTheCommit) {
  Device d(root_ / "data");
  d.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'morning', '2026-01-01T00:00:00+00:00')");
  d.exec("INSERT INTO settings (key, value) VALUES ('onboarding_complete', 'true')");
  d.exec("INSERT INTO sync_keys (role, key_data, created_at) VALUES ('device', x'01', 1)");
  d.exec("INSERT OR REPLACE INTO sync_state (id, last_seen_user_seq, relay_url) VALUES (1, 42, 'https://relay')");
  fs::create_directories(d.dir() / "blobs" / "ab");
  std::ofstream(d.dir() / "blobs" / "ab" / "abcd") << "blob";
  fs::create_directories(d.dir() / "images");
  std::ofstream(d.dir() / "images" / "x.png") << "png";

  // A delete that fails undoes the others and keeps the files.
  d.exec("CREATE TRIGGER keep_trails BEFORE DELETE ON lineages BEGIN SELECT RAISE(ABORT, 'trail is kept'); END");
  auto r = account_lock::delete_all_data(d.db(), d.dir());
  ASSERT_FALSE(r);
  // The table name comes from the list of deletes and the reason from the trigger.
  EXPECT_EQ(r.error().message, "could not delete the rows of lineages: trail is kept");
  EXPECT_EQ(d.count("SELECT count(*) FROM settings"), 1);
  EXPECT_TRUE(fs::exists(d.dir() / "blobs" / "ab" / "abcd"));

  d.exec("DROP TRIGGER keep_trails");
  d.exec("DROP TABLE quellane_sessions");  // an older schema without a table is fine
  ASSERT_TRUE(account_lock::delete_all_data(d.db(), d.dir()));
  for (auto t : {"lineages", "settings", "op_log", "attachments"})
    EXPECT_EQ(d.count("SELECT count(*) FROM " + std::string(t)), 0) << t;
  EXPECT_EQ(d.count("SELECT count(*) FROM sync_keys"), 1);
  // The pull cursor goes from 42 back to 0, while the row and its relay address stay.
  EXPECT_EQ(d.count("SELECT last_seen_user_seq FROM sync_state WHERE id = 1"), 0);
  EXPECT_EQ(d.count("SELECT count(*) FROM sync_state WHERE relay_url = 'https://relay'"), 1);
  EXPECT_FALSE(fs::exists(d.dir() / "blobs"));
  EXPECT_TRUE(fs::exists(d.dir() / "images" / "x.png"));
  ASSERT_TRUE(account_lock::delete_all_data(d.db(), d.dir()));  // nothing left: still fine
}

// The account_lock values of a device's stored setting operations, oldest first.
std::vector<std::string> lock_values(Device& d) {
  auto g = d.db().lock();
  EXPECT_TRUE(g);
  // Operations carried by carry_lock_ops share one stamp, so the rowid keeps them in order of
  // arrival.
  auto rows = g->conn().query_map(
      "SELECT payload_blob FROM op_log WHERE op_kind = 'setting_op' ORDER BY hlc_ts, rowid", {},
      [](const db::Row& r) -> Result<std::string> {
        auto b = r.blob(0);
        if (!b) return fail(b.error());
        auto j = nlohmann::json::parse(*b);
        // Operations on other keys become empty strings instead of being skipped, so an unexpected
        // one shows up in the comparison.
        return j.value("key", "") == "account_lock" ? j["value"].get<std::string>() : std::string();
      });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : std::vector<std::string>{};
}

// Each new lock value, recorded here or followed from another device, leaves the passphrase in
// the newest lock operation only.
TEST_F(AccountLockTest, OnlyTheNewestLockOperationKeepsAPassphrase) {
  using K = account_lock::LockAction::Kind;
  const std::string kThird = "third passphrase";
  const std::string off(account_lock::kOffText);
  Device a(root_ / "a");
  Device b(root_ / "b");
  FakeKeys keys;
  struct Step {
    std::function<Result<void>()> on_a;
    std::string passphrase;
    K followed;
  } steps[] = {
      {[&] { return account_lock::setup_encryption(a.db(), a.engine, kFirst); }, kFirst, K::Lock},
      {[&] { return account_lock::change_passphrase(a.db(), a.engine, kFirst, kSecond); }, kSecond, K::Rekey},
      {[&] { return account_lock::change_passphrase(a.db(), a.engine, kSecond, kThird); }, kThird, K::Rekey},
  };
  // Grows by one per step and always ends with the lock in force; the entries before it are off.
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    ASSERT_TRUE(s.on_a());
    // For example, after the second step the list is off, then the lock with kSecond: the first
    // value has been blanked and the new one added.
    for (auto& v : expected) v = off;
    expected.push_back(account_lock::lock_to_json({s.passphrase, true}));
    EXPECT_EQ(lock_values(a), expected) << s.passphrase;

    // B stores A's operations as they are now; its own copies of the older ones still hold the
    // passphrases they arrived with until its follower runs.
    carry_lock_ops(a, b);
    account_lock::remember_unlock_key(std::nullopt);
    auto done = account_lock::follow_account_lock(b.db(), b.engine, keys);
    ASSERT_TRUE(done && *done) << (done ? "nothing to do" : done.error().message);
    EXPECT_EQ((*done)->kind, s.followed);
    // B blanks its older copies itself, because the carry does not overwrite rows it already has.
    EXPECT_EQ(lock_values(b), expected) << s.passphrase;
  }
  EXPECT_EQ(keys.key, kThird);
}

}  // namespace
}  // namespace velbrin
