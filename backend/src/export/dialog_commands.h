// The bodies of the two save-dialog commands, with the dialog handed in, so that they run the same
// under the desktop program (which passes the platform's save dialog) and in checks (which pass an
// answer of their own).
//
//   export_::SaveDialog ask = [](const export_::SaveRequest& r) { return std::optional<std::string>("/tmp/b.db"); };
//   auto path = export_::backup_database_gui(db, ask);          // "/tmp/b.db" or the error text
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.h"
#include "db/progress.h"
#include "error/error.h"

namespace velbrin::export_ {

// What the save dialog is asked to show.
struct SaveFilter {
  std::string name;                     // "zip archive"
  std::vector<std::string> extensions;  // "zip"
};
struct SaveRequest {
  std::string title;
  std::string suggested_name;
  std::optional<SaveFilter> filter;
};

// Shows the dialog and waits: the chosen file as a path or a file URL, or nothing when dismissed.
using SaveDialog = std::function<std::optional<std::string>(const SaveRequest&)>;

// The suggested names: "velbrin-backup-%Y%m%d-%H%M%S.db" and "velbrin-export-%Y-%m-%d.zip", in local time.
std::string backup_suggested_name();
std::string export_suggested_name();

// Asks where to write the backup, then writes it holding the database lock; answers the path.
// Dismissed: "backup cancelled", with nothing written and the database never locked.
[[nodiscard]] Result<std::string> backup_database_gui(db::DbHandle& db, const SaveDialog& dialog);

// Checks the format name first (no dialog for a bad one), asks where to write the archive, then
// writes it holding the database lock; answers the number of pages. Dismissed: "export cancelled".
[[nodiscard]] Result<std::uint64_t> export_pages_gui(db::DbHandle& db, std::string_view format,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to,
                                                     const SaveDialog& dialog,
                                                     const db::ProgressFn& progress = {});

// The last page export's progress in this process, for the command the page reads after each
// "export-progress" event.
db::ProgressStatus& export_progress_status();

}  // namespace velbrin::export_
