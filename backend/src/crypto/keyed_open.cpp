#include "crypto/keyed_open.h"

#include <sqlite3.h>

#include <system_error>

#include "db/open.h"

namespace velbrin::crypto {

namespace {

Result<void> probe(const db::Connection& conn) { return conn.execute_batch(kProbe); }

}  // namespace

Result<db::Connection> open_keyed(const std::filesystem::path& file, std::string_view key) {
  auto conn = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!conn) return conn;
  // sqlite3_key takes the bytes as they are: the same key the "PRAGMA key = '...'" literal (with
  // its quotes doubled) would hand over, without the passphrase ever becoming SQL text.
  if (sqlite3_key(conn->raw(), key.data(), static_cast<int>(key.size())) != SQLITE_OK)
    return fail(conn->last_error());
  if (auto p = probe(*conn); !p) return fail(p.error());
  return conn;
}

Result<db::Connection> open_plain(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!conn) return conn;
  if (auto p = probe(*conn); !p) return fail(p.error());
  return conn;
}

bool looks_encrypted(const std::filesystem::path& file) {
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(file, ec)) return false;
  auto conn = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!conn) return true;
  // A question only: the log is folded by the connection that opens the file for use, once its
  // version is known to be one this program may write.
  db::keep_write_ahead_log(*conn);
  if (probe(*conn)) return false;
  // A probe can also fail on a plain file: "database is locked" while another connection (the
  // start-up steps run on their own thread) writes, or a busy WAL index. A keyed file never
  // begins with the plain header, so a file that does is not taken for one that needs a key.
  return !db::file_has_plain_header(file);
}

}  // namespace velbrin::crypto
