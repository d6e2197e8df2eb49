/*
 * Exercises encrypting, re-keying, decrypting and launch recovery on real database files. The
 * fixture makes a fresh temporary folder with a plaintext database in write-ahead-log mode,
 * holding 50 marked rows; the tests then change it, provoke a refusal or lay out what an
 * interrupted change leaves behind. Results are judged from the raw bytes, from reopened
 * connections and from outside readers run through the shell. Connections are scoped to close
 * before a change begins, except where a refusal is wanted, because a change needs the file to
 * itself.
 */
#include "crypto/rekey.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keyed_open.h"

namespace velbrin::crypto {
namespace {

namespace fs = std::filesystem;

// SQLite stores text uncompressed, so finding these bytes in a raw file shows that it holds
// plaintext rows.
constexpr std::string_view kMarker = "MARKER-quiet-morning-page-1234";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command and answers its exit status.
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // An exit status lies between 0 and 255, so -1 stands apart for a shell that was killed by a
  // signal or never started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test its own folder, so no backup or staged copy carries over from one test to the
// next.
class RekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key derivation at its full cost would dominate the suite; the format is the same.
    auto c = db::Connection::open(":memory:", db::OpenMode::Memory);
    ASSERT_TRUE(c);
    // This SQLCipher default belongs to the process, not to the connection, so it outlives this
    // in-memory database and reaches later connections that set no count of their own.
    ASSERT_TRUE(c->execute_batch("PRAGMA cipher_default_kdf_iter = 1000;"));
    // Memory-backed when there is one: the flushes of each change would otherwise dominate.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_rekey_XXXXXX");
    // mkdtemp writes the chosen name over the X characters in place, which is why the template is
    // a mutable string.
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ / "it's data";  // a quote in the folder reaches the staged path
    fs::create_directories(dir_);
    file_ = dir_ / "lodrane.db";
    // Closes when SetUp returns; as the last connection it moves the log into the main file, so a
    // test starts with the rows in lodrane.db itself.
    auto conn = db::Connection::open(file_.string(), db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE notes (body TEXT);"
                                    "CREATE TABLE secrets (v TEXT);"));
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(conn->execute("INSERT INTO notes (body) VALUES (?1)", {std::string(kMarker) + std::to_string(i)}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::int64_t user_version(const db::Connection& c) {
    auto n = c.query_row("PRAGMA user_version", {}, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(n) << n.error().message;
    // A failed query is recorded above, and -1 then also fails the caller's comparison with a real
    // version.
    return n ? *n : -1;
  }
  static std::int64_t notes(const db::Connection& c) {
    auto n = c.query_row("SELECT count(*) FROM notes", {}, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
  void expect_no_leftovers() {
    EXPECT_FALSE(fs::exists(backup_path(file_)));
    EXPECT_FALSE(fs::exists(encrypted_stage_path(file_)));
    EXPECT_FALSE(fs::exists(rekeyed_stage_path(file_)));
  }

  fs::path root_, dir_, file_;
};

// Takes one file from plaintext to a first key, a second key and back, checking the rows and the
// version after each change. The quotes, backslashes and non-ASCII letters in the passphrases,
// like the quote in the folder name, would upset a statement that had them spliced in rather than
// bound.
TEST_F(RekeyTest, EncryptRekeyDecryptRoundTripWithAwkwardPassphrases) {
  const std::string first = "it's a \"quote\" \\ back\\slash";
  const std::string second = "pâté ünïcødé 日記 'x''";
  {
    // The schema version the file records goes along with every change.
    auto c = db::Connection::open(file_.string(), db::OpenMode::ReadWrite);
    // Differs from SQLite's default of 0, so an export that lost the version would show.
    ASSERT_TRUE(c && c->execute_batch("PRAGMA user_version = 41;"));
  }

  ASSERT_TRUE(encrypt_plaintext_database(file_, first));
  expect_no_leftovers();
  EXPECT_TRUE(looks_encrypted(file_));
  const std::string raw = slurp(file_);
  EXPECT_EQ(raw.find(kMarker), std::string::npos);
  // A plaintext database begins with this text. Searching backwards from position 0 can match only
  // at the very start, so the answer is 0 exactly when that header is present.
  EXPECT_NE(raw.rfind("SQLite format 3", 0), 0u);
  // Readers nobody here wrote refuse it.
  EXPECT_NE(run("sqlite3 " + quoted(file_) + " 'SELECT count(*) FROM notes;' >/dev/null 2>&1"), 0);
  EXPECT_NE(run("python3 -c 'import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute(\"SELECT count(*) FROM "
                "notes\").fetchall()' " + quoted(file_) + " >/dev/null 2>&1"),
            0);
  {
    auto c = open_keyed(file_, first);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(notes(*c), 50);
    EXPECT_EQ(user_version(*c), 41);
    // Stores the second passphrase as a row, giving the decrypt below a known secret to scrub and
    // the raw search something to look for.
    ASSERT_TRUE(c->execute("INSERT INTO secrets (v) VALUES (?1)", {second}));
  }

  ASSERT_TRUE(rekey_database(file_, first, second));
  expect_no_leftovers();
  EXPECT_FALSE(open_keyed(file_, first));
  {
    auto c = open_keyed(file_, second);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(notes(*c), 50);
    EXPECT_EQ(user_version(*c), 41);
  }

  int scrubbed = 0;
  auto scrub = [&](const db::Connection& staged) -> Result<void> {
    ++scrubbed;
    // The new value is shorter than the passphrase it replaces, so without secure_delete old bytes
    // could stay in the freed part of the page.
    if (auto r = staged.execute("UPDATE secrets SET v = 'gone'"); !r) return fail(r.error());
    return ok();
  };
  ASSERT_TRUE(rekey_database(file_, second, std::nullopt, scrub));
  EXPECT_EQ(scrubbed, 1);
  expect_no_leftovers();
  EXPECT_FALSE(looks_encrypted(file_));
  EXPECT_EQ(slurp(file_).find(second), std::string::npos);  // secure_delete left no copy behind
  EXPECT_EQ(run("test \"$(sqlite3 " + quoted(file_) + " 'SELECT count(*) FROM notes;')\" = 50"), 0);
  EXPECT_EQ(run("test \"$(sqlite3 " + quoted(file_) + " 'PRAGMA user_version;')\" = 41"), 0);
  EXPECT_EQ(run("python3 -c 'import sqlite3,sys; assert sqlite3.connect(sys.argv[1]).execute(\"SELECT v FROM "
                "secrets\").fetchall() == [(\"gone\",)]' " + quoted(file_)),
            0);
}

// Covers encrypting a file that is already encrypted, and re-keying and decrypting with a wrong
// key. All three stop when the source is opened, before anything is staged or backed up, so the
// bytes must match and no side file may exist.
TEST_F(RekeyTest, WrongFormOrWrongKeyFailsFirstAndLeavesTheFile) {
  ASSERT_TRUE(encrypt_plaintext_database(file_, "right passphrase"));
  const std::string before = slurp(file_);
  struct Case {
    std::function<Result<void>()> op;
    std::string_view prefix;
  } cases[] = {
      {[&] { return encrypt_plaintext_database(file_, "another one"); }, "failed to open unencrypted db: "},
      {[&] { return rekey_database(file_, "wrong passphrase", std::string("next one!")); },
       "failed to open encrypted db: "},
      {[&] { return rekey_database(file_, "wrong passphrase", std::nullopt); }, "failed to open encrypted db: "},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r);
    // Only the prefix is fixed by this code; the rest is the engine's own message.
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_EQ(slurp(file_), before);
    expect_no_leftovers();
  }
}

TEST_F(RekeyTest, LeftoverStageIsReplacedAndForeignBackupIsNeverOverwritten) {
  { std::ofstream(encrypted_stage_path(file_)) << "half a copy"; }
  { std::ofstream(backup_path(file_)) << "the only good copy"; }
  // The stale stage is deleted first and a new export is flushed; only then does the existing
  // backup stop the change, still ahead of the rename.
  auto r = encrypt_plaintext_database(file_, "passphrase!");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to back up original db: ")) << r.error().message;
  EXPECT_EQ(slurp(backup_path(file_)), "the only good copy");
  EXPECT_FALSE(looks_encrypted(file_));
  EXPECT_TRUE(looks_encrypted(encrypted_stage_path(file_)));  // the fresh copy waits for the next attempt
  auto plain = open_plain(file_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(notes(*plain), 50);
  // Releases the connection reading the file before the next change replaces it.
  plain = db::Connection();

  fs::remove(backup_path(file_));
  // With the backup gone the same call succeeds: it deletes the stage left above and exports
  // afresh.
  ASSERT_TRUE(encrypt_plaintext_database(file_, "passphrase!"));
  expect_no_leftovers();
}

TEST_F(RekeyTest, AnotherConnectionToTheFileMakesTheChangeRefuse) {
  auto other = db::Connection::open(file_.string(), db::OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  // SQLite puts off locking and reading until a statement needs them, so this query makes sure the
  // connection is really using the file and its log.
  ASSERT_EQ(notes(*other), 50);
  const std::string before = slurp(file_);
  auto r = encrypt_plaintext_database(file_, "passphrase!");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to set journal mode: ")) << r.error().message;
  // The refusal comes while the source is being quiesced, which is before the export and the
  // backup.
  EXPECT_FALSE(fs::exists(backup_path(file_)));
  EXPECT_EQ(slurp(file_), before);
  EXPECT_EQ(notes(*other), 50);
}

TEST_F(RekeyTest, LaunchRecoveryRestoresAMissingDatabaseAndDropsASecondName) {
  // Imitates a process that died after linking the backup but before the swap: both names lead to
  // one file, so recovery drops the extra name.
  ASSERT_EQ(::link(file_.c_str(), backup_path(file_).c_str()), 0);
  EXPECT_TRUE(recover_interrupted_change(file_).has_value());
  EXPECT_FALSE(fs::exists(backup_path(file_)));
  EXPECT_TRUE(fs::exists(file_));

  // Now only the backup name is left, and recovery has to rename it back.
  fs::rename(file_, backup_path(file_));
  EXPECT_TRUE(recover_interrupted_change(file_).has_value());
  auto c = open_plain(file_);
  ASSERT_TRUE(c);
  EXPECT_EQ(notes(*c), 50);
  // With the database in place and no backup there is nothing to repair, so a further run reports
  // nothing.
  EXPECT_FALSE(recover_interrupted_change(file_).has_value());
}

// The later backup relies on VACUUM INTO giving an encrypted copy of an encrypted database: the
// target, attached without a key of its own, takes the main database's key.
TEST_F(RekeyTest, VacuumIntoOfAnEncryptedDatabaseWritesAnEncryptedCopy) {
  ASSERT_TRUE(encrypt_plaintext_database(file_, "passphrase!"));
  const fs::path copy = dir_ / "copy.db";
  {
    auto c = open_keyed(file_, "passphrase!");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("VACUUM INTO ?1", {copy.string()}));
  }
  EXPECT_TRUE(looks_encrypted(copy));
  EXPECT_EQ(slurp(copy).find(kMarker), std::string::npos);
  auto c = open_keyed(copy, "passphrase!");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(notes(*c), 50);
}

}  // namespace
// A plain file that another connection is writing is still plain: the probe waits for the writer
// rather than reading "database is locked" as the sign of a key.
TEST_F(RekeyTest, PlainFileBusyWithAWriterIsNotTakenForEncrypted) {
  auto writer = db::Connection::open(file_.string(), db::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer);
  // the writer holds the file for the whole check: the probe fails with "database is locked"
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; INSERT INTO notes (body) VALUES ('x');"));
  // Asked before the COMMIT, while the exclusive lock is still held.
  EXPECT_FALSE(looks_encrypted(file_));
  ASSERT_TRUE(writer->execute_batch("COMMIT"));
}

// Each change reports bytes of the new file written of the old file's size: from 0, never going
// down or past the total, with reports while the export runs, and the total once it succeeded. A
// change that fails never reports the total.
TEST_F(RekeyTest, ProgressRunsFromZeroToTheTotalInOrder) {
  {
    auto conn = db::Connection::open(file_.string(), db::OpenMode::ReadWrite);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("BEGIN;"));
    const std::string body(4096, 'p');
    // 2000 bodies of 4096 bytes make 8,192,000 bytes, which is why the total must exceed
    // 8,000,000. Reports come at steps of about one per cent, so a file this size leaves room for
    // several during the export.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(conn->execute("INSERT INTO notes (body) VALUES (?1)", {body}));
    ASSERT_TRUE(conn->execute_batch("COMMIT;"));
  }
  using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;
  auto check = [](const Reports& seen, const char* what) {
    SCOPED_TRACE(what);
    // Also keeps the size() - 2 index below in range. A failed ASSERT leaves only this lambda, and
    // the test carries on with the next change.
    ASSERT_GE(seen.size(), 3u) << "a start, reports while exporting and the end";
    const std::int64_t total = seen.front().second;
    EXPECT_GT(total, 8'000'000);
    EXPECT_EQ(seen.front().first, 0);
    EXPECT_EQ(seen.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].second, total);
      EXPECT_GE(seen[i].first, seen[i - 1].first);
      EXPECT_LE(seen[i].first, total);
    }
    // The last entry is the closing report, so the one before it must come from the export itself
    // and not be the opening 0.
    EXPECT_GT(seen[seen.size() - 2].first, 0) << "nothing reported while the export ran";
  };
  const std::string key = "key one", next = "key two";
  Reports seen;
  auto record = [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); };
  ASSERT_TRUE(encrypt_plaintext_database(file_, key, record));
  check(seen, "encrypt");
  seen.clear();
  ASSERT_TRUE(rekey_database(file_, key, next, {}, record));
  check(seen, "re-key");
  seen.clear();
  ASSERT_TRUE(rekey_database(file_, next, std::nullopt, {}, record));
  check(seen, "decrypt");
  seen.clear();
  // The file is plaintext again by now, so opening it with a key fails, and that happens before
  // the opening report of 0.
  ASSERT_FALSE(rekey_database(file_, "not the key", next, {}, record));
  for (const auto& [done, total] : seen) EXPECT_LT(done, total);
  auto c = open_plain(file_);
  ASSERT_TRUE(c);
  // The 50 rows from SetUp and the 2000 added here have come through three changes and one
  // refusal.
  EXPECT_EQ(notes(*c), 2050);
}

}  // namespace velbrin::crypto
