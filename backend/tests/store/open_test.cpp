// Opening real files on disk: creation, the second open, files left by every earlier schema
// version, and encrypted files against the project's SQLCipher and Debian's plain sqlite3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "account_lock/lock_commands.h"
#include "account_lock/reopen.h"
#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "crypto/launch_open.h"
#include "crypto/private_file.h"
#include "db/migrations.h"
#include "db/open.h"
#include "logging/log.h"

namespace velbrin::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("''") : std::string(1, c);
  return out + "'";
}

class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_stdout_enabled(false);
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velbrin-open-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Key storage stays inside the test folder and off the credential store.
    setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    setenv("FLATPAK_ID", "test", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path file() const { return data() / "lodrane.db"; }

  SharedHandle open(const std::optional<std::string>& key = std::nullopt) {
    auto h = crypto::open_database(data(), key);
    EXPECT_TRUE(h) << h.error().message;
    return h ? *h : nullptr;
  }

  // Replaces the plaintext database with an encrypted copy under the key.
  void encrypt(const std::string& key) {
    const fs::path enc = dir_ / "enc.db";
    {
      auto c = crypto::open_plain(file());
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute_batch("ATTACH DATABASE " + sql_text(enc.string()) + " AS enc KEY " + sql_text(key) +
                                   "; SELECT sqlcipher_export('enc'); DETACH DATABASE enc;"));
    }
    fs::remove(data() / "lodrane.db-wal");
    fs::remove(data() / "lodrane.db-shm");
    fs::rename(enc, file());
  }

  fs::path dir_;
};

std::string schema_dump(const Connection& c) {
  auto rows = c.query_map("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", {},
                          [](const Row& r) -> Result<std::string> {
                            auto sql = r.opt_text(3);
                            return *r.text(0) + " " + *r.text(1) + " " + *r.text(2) + ": " + sql->value_or("");
                          });
  std::string out;
  for (auto& s : *rows) out += s + "\n";
  return out;
}

std::int64_t int_of(const Connection& c, const std::string& sql) {
  return *c.query_row(sql, {}, [](const Row& r) { return r.integer(0); });
}

std::string text_of(const Connection& c, const std::string& sql) {
  return *c.query_row(sql, {}, [](const Row& r) { return r.text(0); });
}

TEST_F(StoreFiles, FirstOpenCreatesPlainWalFileWithFullSchema) {
  auto h = open();
  ASSERT_TRUE(h);
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(file_has_plain_header(file()));
  auto g = h->lock();
  EXPECT_EQ(text_of(g->conn(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(int_of(g->conn(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(g->conn(), "SELECT \"notnull\" FROM pragma_table_info('shared_objects') WHERE name = 'source_page_id'"), 0);
  auto mem = open_in_memory_with_schema();
  ASSERT_TRUE(mem);
  EXPECT_EQ(schema_dump(g->conn()), schema_dump(*mem));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The journal's folder and files are owner-only after a launch and a write, whatever the umask,
// also where an earlier version left them open to others.
TEST_F(StoreFiles, LaunchLeavesOwnerOnlyFilesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(data());
    const mode_t before = ::umask(mask);
    for (const bool earlier_version_left_it_open : {false, true}) {
      if (earlier_version_left_it_open) {
        for (const char* f : {"lodrane.db", "lodrane.db-wal", "lodrane.db-shm"})
          if (fs::exists(data() / f)) fs::permissions(data() / f, fs::perms(0644));
        fs::permissions(data(), fs::perms(0755));
      }
      auto h = open();
      ASSERT_TRUE(h);
      auto g = h->lock();
      ASSERT_TRUE(g->conn().execute_batch("INSERT INTO settings (key, value) VALUES ('k', 'v') "
                                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value;"));
      EXPECT_EQ(mode_of(data()), 0700u);
      for (const char* f : {"lodrane.db", "lodrane.db-wal", "lodrane.db-shm"}) EXPECT_EQ(mode_of(data() / f), 0600u) << f;
    }
    ::umask(before);
  }
}

TEST_F(StoreFiles, SecondOpenRunsNoBackfillAgain) {
  {
    auto h = open();
    auto g = h->lock();
    ASSERT_TRUE(g->conn().execute_batch(
        "INSERT INTO pages (id, date, page_number, what_shifted_complete, is_open, content_json, created_at, updated_at, "
        "applied_hlc_ts, hlc_content) VALUES ('p1', '2024-01-01', 1, 1, 1, '{\"type\":\"doc\"}', 't', 't', 9, 4);"
        "INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
        "VALUES ('s1', NULL, 'pin', 'c', 't', 't');"));
  }
  auto h = open();
  ASSERT_TRUE(h);
  auto g = h->lock();
  // Script 3 would close the page again and script 29 would reset hlc_content to applied_hlc_ts.
  EXPECT_EQ(int_of(g->conn(), "SELECT is_open FROM pages WHERE id = 'p1'"), 1);
  EXPECT_EQ(int_of(g->conn(), "SELECT hlc_content FROM pages WHERE id = 'p1'"), 4);
  EXPECT_EQ(int_of(g->conn(), "SELECT count(*) FROM shared_objects WHERE source_page_id IS NULL"), 1);
}

// A file left by an older program (scripts 1..k) ends identical to a fresh one, with its rows
// carried through the rebuild and the back-fills applied.
TEST_F(StoreFiles, EveryIntermediateVersionMigratesToTheFreshSchema) {
  constexpr int kFieldStampScript = 29;  // 0029_page_field_hlc
  std::string fresh;
  {
    auto mem = open_in_memory_with_schema();
    ASSERT_TRUE(mem);
    fresh = schema_dump(*mem);
  }
  const auto scripts = migration_scripts();
  for (int k = 1; k < kMigrationCount; ++k) {
    SCOPED_TRACE("scripts 1.." + std::to_string(k));
    fs::remove_all(data());
    fs::create_directories(data());
    {
      auto c = Connection::open(file().string(), OpenMode::ReadWriteCreate);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute_batch("PRAGMA synchronous = OFF;"));  // only the old program's file, made fast
      for (int i = 0; i < k; ++i) ASSERT_TRUE(c->execute_batch(scripts[static_cast<size_t>(i)].sql));
      ASSERT_TRUE(c->execute_batch(
          "INSERT INTO pages (id, date, page_number, what_shifted_complete, what_matters_now, created_at, updated_at) "
          "VALUES ('p1', '2024-01-01', 1, 1, 'focus', 't', 't');"));
      if (k >= 8) {
        ASSERT_TRUE(c->execute_batch("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, "
                                     "updated_at) VALUES ('s1', 'p1', 'pin', 'kept', 't', 't');"));
      }
      if (k >= 18) {
        ASSERT_TRUE(c->execute_batch(
            "UPDATE pages SET applied_hlc_ts = 5, content_json = '{}' WHERE id = 'p1';"
            "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at, applied_hlc_ts) "
            "VALUES ('p2', '2024-01-02', 1, '  ', 't', 't', 6);"));
      }
    }
    auto h = crypto::open_database(data(), std::nullopt);
    ASSERT_TRUE(h) << h.error().message;
    auto g = (*h)->lock();
    const Connection& c = g->conn();
    EXPECT_EQ(schema_dump(c), fresh);
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), kMigrationCount);
    // Script 3's back-fill ran when its columns were added (for k < 3), never otherwise.
    EXPECT_EQ(int_of(c, "SELECT is_open FROM pages WHERE id = 'p1'"), k < 3 ? 0 : 1);
    if (k >= 8) {
      EXPECT_EQ(text_of(c, "SELECT content FROM shared_objects WHERE id = 's1'"), "kept");
    }
    if (k >= 18 && k < kFieldStampScript) {  // the field stamps are back-filled by that script
      EXPECT_EQ(int_of(c, "SELECT hlc_content FROM pages WHERE id = 'p1'"), 5);
      EXPECT_EQ(int_of(c, "SELECT hlc_focus FROM pages WHERE id = 'p1'"), 5);
      EXPECT_EQ(int_of(c, "SELECT hlc_shifted FROM pages WHERE id = 'p1'"), 0);
      EXPECT_EQ(int_of(c, "SELECT hlc_content FROM pages WHERE id = 'p2'"), 0);  // whitespace only
    }
  }
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every open records the schema version it migrated to; a file whose version is above it was
// written by a newer program and is refused by every way in, before any byte of it changes.
TEST_F(StoreFiles, NewerFileIsRefusedUntouched) {
  {
    auto h = open();
    auto g = h->lock();
    EXPECT_EQ(int_of(g->conn(), "PRAGMA user_version"), kMigrationCount);
  }
  {
    auto c = crypto::open_plain(file());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(kMigrationCount + 1) + ";"));
  }  // closed: the write-ahead log is folded into the file and removed
  // The file and its write-ahead log as they were (the log's index, -shm, is rebuilt by any reader).
  const fs::path wal = data() / "lodrane.db-wal";
  auto refused_untouched = [&](const std::function<Result<void>()>& open_it) {
    const std::string before = bytes_of(file());
    const bool had_wal = fs::exists(wal);
    const std::string wal_before = had_wal ? bytes_of(wal) : "";
    ASSERT_FALSE(before.empty());
    auto r = open_it();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNewerVersion);
    EXPECT_EQ(bytes_of(file()), before);
    ASSERT_EQ(fs::exists(wal), had_wal);
    if (had_wal) EXPECT_EQ(bytes_of(wal), wal_before);
  };
  auto launch = [&](std::optional<std::string> key) {
    return [&, key]() -> Result<void> {
      auto h = crypto::open_database(data(), key);
      if (!h) return fail(h.error());
      return ok();
    };
  };
  refused_untouched(launch(std::nullopt));
  {
    SCOPED_TRACE("the newer program's last writes still in its write-ahead log");
    auto c = crypto::open_plain(file());
    ASSERT_TRUE(c);
    ASSERT_EQ(sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(kMigrationCount + 2) + ";"));
  }
  ASSERT_TRUE(fs::exists(wal));
  refused_untouched(launch(std::nullopt));
  refused_untouched([&]() -> Result<void> {
    // As the desktop program starts: the key looked for first (a plain file asks no keyring).
    unsetenv("FLATPAK_ID");
    auto key = crypto::load_database_key(file());
    setenv("FLATPAK_ID", "test", 1);
    return launch(key)();
  });
  {
    // Folded in, as the newer program's next close would.
    auto c = crypto::open_plain(file());
    ASSERT_TRUE(c && c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_FALSE(fs::exists(wal));
  {
    SCOPED_TRACE("encrypted, with its key and by the unlock after a launch that asked for it");
    encrypt("newer key");
    {
      auto c = crypto::open_keyed(file(), "newer key");
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(kMigrationCount + 1) + ";"));
    }
    refused_untouched(launch("newer key"));
    refused_untouched([&]() -> Result<void> {
      auto stand_in = open_in_memory();
      if (!stand_in) return fail(stand_in.error());
      auto handle = share(std::move(*stand_in));
      account_lock::set_pending_unlock(file().string());
      auto r = account_lock::reopen_with_passphrase(*handle, "newer key");
      account_lock::set_pending_unlock(std::nullopt);
      if (!r) return fail(r.error());
      return ok();
    });
  }
  auto mem = open_in_memory();
  ASSERT_TRUE(mem);
  ASSERT_TRUE(mem->execute_batch("PRAGMA user_version = " + std::to_string(kMigrationCount + 1) + ";"));
  auto m = run_migrations(*mem);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, kNewerVersion);
  EXPECT_EQ(int_of(*mem, "SELECT count(*) FROM sqlite_master"), 0);
}

// A script that fails with a real error leaves nothing of itself behind.
TEST_F(StoreFiles, FailedScriptIsRolledBackWhole) {
  auto conn = open_in_memory();
  ASSERT_TRUE(conn);
  // A table named like script 1's last index makes that script fail after it has created its
  // tables: none of them may survive the failure.
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE idx_pages_date (x);"));
  auto r = run_migrations(*conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "migration error: there is already a table named idx_pages_date");
  EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('pages', 'lines', 'pages_fts')"), 0);
}

TEST_F(StoreFiles, EncryptedFileInterop) {
  const std::string key = "it's a \"long\" passphrase";  // a quote must survive keying
  { open(); }
  encrypt(key);

  // No plaintext header, and Debian's plain SQLite refuses the file.
  EXPECT_FALSE(file_has_plain_header(file()));
  {
    std::ifstream in(file(), std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), 16);
    EXPECT_EQ(head.find("SQLite format 3"), std::string::npos);
  }
  const std::string cmd = "/usr/bin/sqlite3 " + file().string() + " 'SELECT count(*) FROM sqlite_master;' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  const int status = pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_THAT(std::string(buf, n), HasSubstr("file is not a database"));

  EXPECT_TRUE(crypto::looks_encrypted(file()));
  EXPECT_FALSE(crypto::looks_encrypted(dir_ / "missing.db"));

  auto h = crypto::open_database(data(), key);
  ASSERT_TRUE(h) << h.error().message;
  {
    auto g = (*h)->lock();
    EXPECT_EQ(text_of(g->conn(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(int_of(g->conn(), "SELECT count(*) FROM pages"), 0);
  }
  h->reset();

  const std::string refused = "database appears to be encrypted \xE2\x80\x94 passphrase required: file is not a database";
  auto wrong = crypto::open_database(data(), std::string("not it"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, refused);
  auto none = crypto::open_database(data(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, refused);

  auto reopened = account_lock::reopen_database(file(), key);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(text_of(*reopened, "PRAGMA journal_mode"), "wal");
  auto bad = account_lock::reopen_database(file(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "failed to reopen the db: file is not a database");
}

// Files the engine cannot open: the header decides between "broken" and "needs a passphrase".
TEST_F(StoreFiles, UnopenableFilesGetTheirErrorText) {
  const std::string plain_broken = "failed to open database: ";
  const std::string needs_key = "database appears to be encrypted \xE2\x80\x94 passphrase required: ";
  struct Case {
    const char* name;
    bool encrypted;
    std::function<void(const fs::path&)> damage;
    std::string expected;
  };
  auto truncate_to = [](std::uintmax_t n) { return [n](const fs::path& f) { fs::resize_file(f, n); }; };
  auto scribble = [](std::streamoff at) {
    return [at](const fs::path& f) {
      std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(at);
      const std::string junk(64, '\x5a');
      io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    };
  };
  const Case cases[] = {
      {"ten bytes of text", false, [](const fs::path& f) { std::ofstream(f) << "not a db!\n"; },
       needs_key + "file is not a database"},
      {"plain, truncated inside page 1", false, truncate_to(60), plain_broken + "database disk image is malformed"},
      {"plain, damaged first page", false, scribble(100), plain_broken + "database disk image is malformed"},
      {"encrypted, truncated", true, truncate_to(2048), needs_key + "file is not a database"},
      {"encrypted, damaged first page", true, scribble(200), needs_key + "file is not a database"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data());
    { open(); }
    if (k.encrypted) encrypt("secret");
    fs::remove(data() / "lodrane.db-wal");
    fs::remove(data() / "lodrane.db-shm");
    k.damage(file());
    auto r = crypto::open_database(data(), k.encrypted ? std::optional<std::string>("secret") : std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.expected);
  }
}

TEST_F(StoreFiles, StaleKeyOnPlainFileIsForgotten) {
  { open(); }
  // A key file as an earlier version left it (here, without a keyring, no key file is written).
  ASSERT_TRUE(crypto::ensure_private_dir(crypto::key_file_path().parent_path()));
  ASSERT_TRUE(crypto::write_private_file(crypto::key_file_path(), "old key"));
  auto h = crypto::open_database(data(), std::string("old key"));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_FALSE(fs::exists(crypto::key_file_path()));
  EXPECT_FALSE(crypto::looks_encrypted(file()));
}

TEST_F(StoreFiles, UncreatableFileFails) {
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  auto r = crypto::open_database(data(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("failed to create database: "));
}

}  // namespace
}  // namespace velbrin::db
