#include "crypto/keyed_open.h"

#include <sqlite3.h>

#include <system_error>

namespace velbrin::crypto {

namespace {

Result<void> probe(const db::Connection& conn) { return conn.execute_batch(kProbe); }

constexpr int kProbeWaitMs = 5000;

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
  // A writer on another connection (the start-up steps run on their own thread) can hold the file
  // for a moment: the probe waits for it instead of taking "database is locked" for a key.
  auto conn = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!conn) return true;
  sqlite3_busy_timeout(conn->raw(), kProbeWaitMs);
  return !probe(*conn).has_value();
}

}  // namespace velbrin::crypto
