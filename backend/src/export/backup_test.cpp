// The backup against the engine and outside tools: the copy of an encrypted file is encrypted
// (Debian's sqlite3 cannot read it, the project's SQLCipher opens it with the key), a plain file
// gives a plain copy, and a failure leaves nothing behind. Also the two save-dialog bodies with
// the dialog's answer handed in, and the dialog answer's conversion to a path.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keyed_open.h"
#include "export/backup.h"
#include "export/dialog_commands.h"
#include "export/dialog_path.h"
#include "export/test_support.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::export_ {
namespace {

namespace fs = std::filesystem;
using testing::shell_quoted;
using testing::run;
using testing::slurp;

constexpr std::string_view kKey = "correct horse battery staple";

// Every row of pages and lines, as text, in a fixed order.
std::vector<std::string> all_rows(const db::Connection& c) {
  auto rows = c.query_map(
      "SELECT 'page|' || id || '|' || date || '|' || page_number || '|' || ifnull(what_matters_now, '<null>') FROM pages "
      "UNION ALL SELECT 'line|' || id || '|' || page_id || '|' || position || '|' || text || '|' || state FROM lines "
      "ORDER BY 1",
      {}, [](const db::Row& r) { return r.text(0); });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : std::vector<std::string>{};
}

std::string integrity(const db::Connection& c) {
  auto v = c.query_row("PRAGMA integrity_check", {}, [](const db::Row& r) { return r.text(0); });
  return v ? *v : v.error().message;
}

void make_schema(const db::Connection& c) {
  auto r = c.execute_batch(
      "CREATE TABLE pages (id TEXT PRIMARY KEY, date TEXT NOT NULL, page_number INTEGER NOT NULL, "
      "what_matters_now TEXT, what_shifted TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
      "CREATE TABLE lines (id TEXT PRIMARY KEY, page_id TEXT NOT NULL, position INTEGER NOT NULL, text TEXT NOT NULL, "
      "state TEXT NOT NULL DEFAULT 'settled', created_at TEXT NOT NULL);");
  ASSERT_TRUE(r) << r.error().message;
  testing::seed_pages(c);
}

TEST(BackupTest, EncryptedCopyStaysEncryptedUnderTheSameKey) {
  test_fixtures::TempDir tmp("velbrin_backup");
  auto conn = crypto::open_keyed(tmp.path() / "lodrane.db", kKey);
  ASSERT_TRUE(conn) << conn.error().message;
  make_schema(*conn);
  // An apostrophe in the name: the path is bound, never part of the statement.
  const fs::path out = tmp.path() / "it's a backup.db";
  auto b = backup_database(*conn, out);
  ASSERT_TRUE(b) << b.error().message;

  const std::string head = slurp(out).substr(0, 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  auto plain = run("sqlite3 " + shell_quoted(out) + " 'SELECT count(*) FROM sqlite_master'");
  EXPECT_NE(plain.status, 0) << "Debian's sqlite3 read the encrypted copy: " << plain.out;
  EXPECT_NE(plain.out.find("not a database"), std::string::npos) << plain.out;

  auto copy = crypto::open_keyed(out, kKey);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(integrity(*copy), "ok");
  EXPECT_EQ(all_rows(*copy), all_rows(*conn));
  EXPECT_EQ(all_rows(*copy).size(), 8u);
  EXPECT_FALSE(crypto::open_keyed(out, "wrong key"));
}

TEST(BackupTest, PlainCopyOpensInDebiansSqlite) {
  test_fixtures::TempDir tmp("velbrin_backup_plain");
  db::Connection conn = test_fixtures::open_schema_copy(tmp.path() / "lodrane.db");
  testing::seed_pages(conn);
  const fs::path out = tmp.path() / "plain.db";
  ASSERT_TRUE(backup_database(conn, out));
  EXPECT_EQ(slurp(out).substr(0, 16), std::string("SQLite format 3\0", 16));
  auto read = run("sqlite3 " + shell_quoted(out) + " 'PRAGMA integrity_check; SELECT count(*) FROM lines'");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, "ok\n5\n");
}

TEST(BackupTest, RefusalsLeaveNothingBehind) {
  test_fixtures::TempDir tmp("velbrin_backup_fail");
  db::Connection conn = test_fixtures::open_schema_copy(tmp.path() / "lodrane.db");
  const fs::path ro = tmp.path() / "read-only";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes into any folder; a folder of /proc refuses new files even to root.
  const fs::path unwritable = geteuid() == 0 ? fs::path("/proc/1") : ro;
  const fs::path existing = tmp.path() / "existing.db";
  { std::ofstream(existing) << "keep me"; }

  struct Case {
    fs::path out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {tmp.path() / "missing" / "b.db", "backup failed: unable to open database: " + (tmp.path() / "missing" / "b.db").string()},
      {unwritable / "b.db", "backup failed: unable to open database: " + (unwritable / "b.db").string()},
      {existing, "backup failed: output file already exists"},
      {tmp.path() / "lodrane.db", "backup failed: output file already exists"},
  };
  for (const auto& c : cases) {
    auto r = backup_database(conn, c.out);
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().message, c.want) << c.out;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  EXPECT_FALSE(fs::exists(unwritable / "b.db"));
  EXPECT_EQ(slurp(existing), "keep me");
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".part") << e.path();
  fs::permissions(ro, fs::perms::owner_all);

  // An empty file under the chosen name is taken, as the engine itself would.
  const fs::path empty = tmp.path() / "empty.db";
  { std::ofstream touch(empty); }
  EXPECT_TRUE(backup_database(conn, empty));
  EXPECT_GT(fs::file_size(empty), 0u);

  auto mem = db::Connection::open("", db::OpenMode::Memory);
  ASSERT_TRUE(mem);
  auto standin = backup_database(*mem, tmp.path() / "standin.db");
  ASSERT_FALSE(standin);
  EXPECT_EQ(standin.error().message, "unlock the app first");
  EXPECT_FALSE(fs::exists(tmp.path() / "standin.db"));
}

TEST(DialogPathTest, PathsAndFileUrls) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/me/a b.zip", "/home/me/a b.zip"},
      {"relative/x.zip", "relative/x.zip"},
      {"file:///home/me/a%20b%27s.zip", "/home/me/a b's.zip"},
      {"FILE://localhost/tmp/x.db", "/tmp/x.db"},
      {"file:///tmp/%C3%A5.db", "/tmp/\xc3\xa5.db"},
      {"file://server/share/x.db", std::nullopt},
      {"sftp://host/x.zip", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:///tmp/a%2", std::nullopt},
      {"file:relative", std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    auto got = dialog_file_path(answer);
    ASSERT_EQ(got.has_value(), want.has_value()) << answer;
    if (want) {
      EXPECT_EQ(got->string(), *want) << answer;
    } else {
      EXPECT_EQ(got.error().message, "the file picker returned " + answer + ", which cannot be written to directly");
    }
  }
}

struct DialogFixture : ::testing::Test {
  test_fixtures::TempDir tmp{"velbrin_dialog"};
  std::shared_ptr<db::DbHandle> db;
  std::vector<SaveRequest> asked;
  void SetUp() override {
    db::Connection c = test_fixtures::open_schema_copy(tmp.path() / "lodrane.db");
    testing::seed_pages(c);
    db = std::make_shared<db::DbHandle>(std::move(c));
  }
  SaveDialog answering(std::optional<std::string> answer) {
    return [this, answer](const SaveRequest& r) {
      asked.push_back(r);
      return answer;
    };
  }
};

TEST_F(DialogFixture, CancelledDialogsWriteNothingAndTakeNoLock) {
  // A poisoned lock would fail a command that took it: the cancel answers come first.
  db->lock()->poison();
  auto b = backup_database_gui(*db, answering(std::nullopt));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "backup cancelled");
  auto e = export_pages_gui(*db, "md", std::nullopt, std::nullopt, answering(std::nullopt));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "export cancelled");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "save database backup");
  EXPECT_FALSE(asked[0].filter);
  EXPECT_EQ(asked[1].title, "save export as");
  ASSERT_TRUE(asked[1].filter);
  EXPECT_EQ(asked[1].filter->name, "zip archive");
  EXPECT_EQ(asked[1].filter->extensions, std::vector<std::string>{"zip"});
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3)  // db, -wal, -shm
      << "nothing but the database in the folder";

  // With the lock poisoned, a chosen file answers the lock text.
  auto poisoned = backup_database_gui(*db, answering((tmp.path() / "b.db").string()));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, "poisoned lock: another task failed inside");
}

TEST_F(DialogFixture, ChosenFilesAreWritten) {
  const fs::path backup = tmp.path() / "it's mine.db";
  auto b = backup_database_gui(*db, answering(backup.string()));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, backup.string());
  EXPECT_EQ(run("sqlite3 " + shell_quoted(backup) + " 'SELECT count(*) FROM pages'").out, "3\n");

  // The dialog answers a file URL, as a portal does.
  auto n = export_pages_gui(*db, "Text", "2024-05-02", std::nullopt,
                            answering("file://" + tmp.path().string() + "/pages%20out.zip"));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(fs::exists(tmp.path() / "pages out.zip"));

  // A bad format never opens the dialog.
  const auto before = asked.size();
  auto bad = export_pages_gui(*db, "pdf", std::nullopt, std::nullopt, answering("/tmp/never.zip"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown export format: pdf");
  EXPECT_EQ(asked.size(), before);

  // Suggested names carry the local date and time in their fixed shapes.
  ASSERT_GE(asked.size(), 2u);
  const std::string bn = asked[0].suggested_name, en = asked[1].suggested_name;
  EXPECT_EQ(bn.size(), std::string("velbrin-backup-20240501-093000.db").size()) << bn;
  EXPECT_EQ(bn.rfind("velbrin-backup-", 0), 0u);
  EXPECT_EQ(en.size(), std::string("velbrin-export-2024-05-01.zip").size()) << en;
  EXPECT_EQ(en.substr(en.size() - 4), ".zip");
}

// The save dialog asked before it answered an existing file: the backup replaces it whole, under
// the owner-only mode, whatever the umask. Never the open database or its companions, never
// something that is not a regular file.
TEST_F(DialogFixture, AgreedReplaceSwapsTheFileWholeButNeverTheDatabase) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path chosen = tmp.path() / ("earlier backup " + std::to_string(mask) + ".db");
    { std::ofstream(chosen) << "an earlier backup"; }
    fs::permissions(chosen, fs::perms(0644));
    const mode_t before = ::umask(mask);
    auto b = backup_database_gui(*db, answering(chosen.string()));
    ::umask(before);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(run("sqlite3 " + shell_quoted(chosen) + " 'PRAGMA integrity_check; SELECT count(*) FROM pages'").out,
              "ok\n3\n");
    EXPECT_EQ(fs::status(chosen).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string live = slurp(tmp.path() / "lodrane.db");
  fs::create_directory(tmp.path() / "a folder");
  const std::pair<fs::path, std::string> refused[] = {
      {tmp.path() / "lodrane.db", "backup failed: the chosen file is the open database"},
      {tmp.path() / "lodrane.db-wal", "backup failed: the chosen file is the open database"},
      {tmp.path() / "a folder", "backup failed: output file already exists"},
  };
  for (const auto& [path, text] : refused) {
    auto r = backup_database_gui(*db, answering(path.string()));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_EQ(slurp(tmp.path() / "lodrane.db"), live);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a folder"));
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

}  // namespace
}  // namespace velbrin::export_
