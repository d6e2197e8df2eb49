/*
 * Runs both save commands in one order: ask the dialog, turn its answer into a path, lock the
 * database, write. Because the lock comes after the answer, the database is not held while the
 * user decides, and a dismissed dialog or unusable answer returns before it.
 */
#include "export/dialog_commands.h"

#include <ctime>

#include "export/backup.h"
#include "export/dialog_path.h"
#include "export/format.h"
#include "export/pages.h"

namespace velbrin::export_ {

namespace {

std::string local_time_text(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime answers 0 when the text does not fit, which would give an empty string; the two
  // patterns used here need 15 and 10 characters.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

db::ProgressStatus& export_progress_status() {
  // Created on first use and shared by all callers in the process.
  static db::ProgressStatus status;
  return status;
}

std::string backup_suggested_name() { return "velbrin-backup-" + local_time_text("%Y%m%d-%H%M%S") + ".db"; }
std::string export_suggested_name() { return "velbrin-export-" + local_time_text("%Y-%m-%d") + ".zip"; }

Result<std::string> backup_database_gui(db::DbHandle& db, const SaveDialog& dialog) {
  auto answer = dialog(SaveRequest{"save database backup", backup_suggested_name(), std::nullopt});
  if (!answer) return fail("backup cancelled");
  VELBRIN_TRY(path, dialog_file_path(*answer));
  // The guard lives until the function returns, so the lock covers the whole write.
  VELBRIN_TRY(g, db.lock());
  // A file under the chosen name is one the save dialog already asked about: the user agreed to
  // replace it.
  if (auto b = backup_database(g->conn(), *path, ExistingFile::Replace); !b) return fail(b.error());
  return path->string();
}

Result<std::uint64_t> export_pages_gui(db::DbHandle& db, std::string_view format,
                                       const std::optional<std::string>& from, const std::optional<std::string>& to,
                                       const SaveDialog& dialog, const db::ProgressFn& progress) {
  VELBRIN_TRY(fmt, parse_format(format));
  auto answer = dialog(SaveRequest{"save export as", export_suggested_name(), SaveFilter{"zip archive", {"zip"}}});
  if (!answer) return fail("export cancelled");
  VELBRIN_TRY(path, dialog_file_path(*answer));
  VELBRIN_TRY(g, db.lock());
  return export_pages(g->conn(), *fmt, from, to, *path, progress);
}

}  // namespace velbrin::export_
