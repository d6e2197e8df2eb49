/*
 * Opens the database file, keyed when a key is present and plain otherwise, and returns the
 * connection only once write-ahead logging has been requested without error.
 */
#include "account_lock/reopen.h"

#include "crypto/keyed_open.h"

namespace velbrin::account_lock {

Result<db::Connection> reopen_database(const std::filesystem::path& file, const std::optional<std::string>& key) {
  auto conn = key ? crypto::open_keyed(file, *key) : crypto::open_plain(file);
  if (!conn) return fail("failed to reopen the db: " + conn.error().message);
  if (auto w = conn->execute_batch("PRAGMA journal_mode=WAL;"); !w) return fail(w.error());
  return conn;
}

}  // namespace velbrin::account_lock
