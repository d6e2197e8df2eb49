/*
 * Empties the device's records in one transaction and then removes the blob folder.
 * delete_all_data locks the handle, refuses if no file is behind the connection, and hands over to
 * delete_all_rows, which runs a fixed list of statements in order. The guard is held until the
 * folder is gone, so other users of the handle wait for the whole deletion.
 */
#include "account_lock/delete_all.h"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "account_lock/lock_commands.h"

namespace velbrin::account_lock {

namespace {

// Rows that reference a page, a block or a trail go before the row they reference.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kDeletes{{
    {"quellane_sessions", "DELETE FROM quellane_sessions"},
    {"shared_objects", "DELETE FROM shared_objects"},
    {"block_items", "DELETE FROM block_items"},
    {"blocks", "DELETE FROM blocks"},
    {"session_markers", "DELETE FROM session_markers"},
    {"pages_fts", "DELETE FROM pages_fts"},
    {"lines", "DELETE FROM lines"},
    {"pages", "DELETE FROM pages"},
    {"lineages", "DELETE FROM lineages"},
    {"settings", "DELETE FROM settings"},
    {"op_log", "DELETE FROM op_log"},
    {"op_log_meta", "DELETE FROM op_log_meta"},
    {"hlc_state", "DELETE FROM hlc_state"},
    {"sync_state", "UPDATE sync_state SET last_seen_user_seq = 0 WHERE id = 1"},
    {"attachments", "DELETE FROM attachments"},
    {"page_refs", "DELETE FROM page_refs"},
    {"pin_refs", "DELETE FROM pin_refs"},
}};

}  // namespace

Result<void> delete_all_rows(const db::Connection& conn, const std::optional<std::filesystem::path>& blob_dir) {
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer stops this before the first
  // delete and not halfway through.
  if (auto b = conn.execute_batch("BEGIN IMMEDIATE;"); !b) return fail("could not delete the writing: " + b.error().message);
  for (const auto& [table, sql] : kDeletes) {
    auto r = conn.execute(sql);
    if (r) continue;
    // A table an older schema never had is simply not there to empty.
    if (r.error().message.find("no such table") != std::string::npos) continue;
    (void)conn.execute_batch("ROLLBACK;");
    return fail("could not delete the rows of " + std::string(table) + ": " + r.error().message);
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail.
  if (auto c = conn.execute_batch("COMMIT;"); !c) {
    (void)conn.execute_batch("ROLLBACK;");
    return fail("could not delete the writing: " + c.error().message);
  }
  if (!blob_dir) return ok();
  std::error_code ec;
  (void)std::filesystem::status(*blob_dir, ec);
  // A missing folder counts as done, so a second run succeeds too.
  if (ec || !std::filesystem::exists(*blob_dir, ec)) return ok();
  std::filesystem::remove_all(*blob_dir, ec);
  // The rows are already committed and cannot come back, so the message says which half succeeded.
  if (ec) return fail("the writing is gone, but its files could not be removed: " + ec.message());
  return ok();
}

Result<void> delete_all_data(db::DbHandle& db, const std::optional<std::filesystem::path>& app_data_dir) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto path = database_path(g->conn());
  if (!path) return fail(path.error());
  // Stops before both the rows and the blobs, which still belong to the locked file.
  if (path->empty()) return fail("unlock the app first");
  std::optional<std::filesystem::path> blobs;
  if (app_data_dir) blobs = *app_data_dir / "blobs";
  return delete_all_rows(g->conn(), blobs);
}

}  // namespace velbrin::account_lock
