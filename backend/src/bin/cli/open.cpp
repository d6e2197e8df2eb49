#include "bin/cli/open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "bin/cli/passphrase.h"
#include "db/open.h"
#include "files/private_mode.h"
#include "ids/uuid.h"
#include "text/white_space.h"

namespace velbrin::bin::cli {

namespace fs = std::filesystem;

namespace {

void remove_database_files(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(file.string() + suffix), ec);
}

// A plain database with the full schema at `path`, built under a temporary name in the same folder
// and renamed into place. Another process that created the file meanwhile wins: its file is kept.
Result<void> create_database(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // Folders made here are owner-only (0700); one that is there already is left as it is.
    if (auto made = files::make_private_dirs(parent, files::ExistingFolder::Keep); !made)
      return fail("failed to create data dir " + parent.string() + ": " + made.error().os_text());
  }
  const fs::path staged = path.string() + ".creating-" + ids::new_uuid_v4();
  {
    auto conn = db::Connection::open(staged.string(), db::OpenMode::ReadWriteCreate);
    if (!conn) {
      remove_database_files(staged);
      return fail("failed to create database: " + conn.error().message);
    }
    Result<void> made = conn->execute_batch("PRAGMA journal_mode=WAL;");
    if (made) made = db::run_migrations(*conn);
    if (!made) {
      const Error e = made.error();
      *conn = db::Connection();
      remove_database_files(staged);
      if (e.message.starts_with("migration")) return fail(e);
      return fail("failed to create database: " + e.message);
    }
  }  // closed: the write-ahead log is folded into the file and removed
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    remove_database_files(staged);
    if (err != EEXIST) return fail("failed to create database: " + std::string(std::strerror(err)));
  }
  return ok();
}

// A file of a newer program is used for nothing: this tool would misread its tables and write rows
// that program does not expect. The check only reads.
Result<db::Connection> refuse_newer(db::Connection conn) {
  if (auto v = db::check_schema_version(conn); !v) return fail(v.error());
  return conn;
}

Result<db::Connection> open_plain(const fs::path& path, std::string_view open_failure) {
  auto conn = db::Connection::open(path.string(), db::OpenMode::ReadWrite);
  if (!conn) return fail(std::string(open_failure) + conn.error().message);
  sqlite3_busy_timeout(conn->raw(), kBusyTimeoutMs);
  return conn;
}

}  // namespace

Result<db::Connection> open_existing(const fs::path& path, std::string_view open_failure) {
  {
    auto conn = open_plain(path, open_failure);
    if (!conn) return conn;
    if (conn->execute_batch(kProbe)) return refuse_newer(std::move(*conn));
  }  // closed before the prompt

  std::fputs(kPrompt.data(), stderr);
  std::fflush(stderr);
  auto line = read_passphrase_line();
  if (!line) return fail(line.error());

  auto conn = open_plain(path, open_failure);
  if (!conn) return conn;
  // Blanks and the line end around the passphrase are not part of it. The key goes to the engine
  // as bytes (it derives the page key from them), never as SQL text, and the line is wiped at once.
  // An empty passphrase is no key at all: the engine refuses an empty one, and the probe below
  // fails on the file as it did without a key.
  const std::string_view passphrase = text::trim(line->view());
  const int rc =
      passphrase.empty() ? SQLITE_OK : sqlite3_key(conn->raw(), passphrase.data(), static_cast<int>(passphrase.size()));
  line->wipe();
  if (rc != SQLITE_OK) return fail("failed to set encryption key: " + conn->last_error());
  // Keying switches on the engine's own log of decryption failures, on standard error; a wrong
  // passphrase is reported once, by the error line.
  (void)conn->execute_batch("PRAGMA cipher_log_level = NONE;");
  if (auto probe = conn->execute_batch(kProbe); !probe)
    return fail("wrong passphrase or corrupt database: " + probe.error().message);
  return refuse_newer(std::move(*conn));
}

Result<db::Connection> open_db(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto made = create_database(path); !made) return fail(made.error());
  }
  return open_existing(path, "failed to open database: ");
}

}  // namespace velbrin::bin::cli
