// The export and backup subcommands: the page export into a zip archive and the copy of the whole
// database, both through the export code the desktop program uses.
//
//   auto out = bin::cli::run_export(db_path, args);   // prints "exported N pages to PATH"
//   auto out = bin::cli::run_backup(db_path, args);   // prints "backup saved to PATH"
//
// An export's --output that names a folder gets the archive "velbrin-export-<today>.zip" inside
// it. A backup opens only a file that exists (a mistyped path creates nothing) and asks for the
// passphrase of an encrypted one; the copy is then encrypted under the same key.
#pragma once

#include <filesystem>
#include <string>

#include "bin/cli/command_line.h"
#include "error/error.h"

namespace velbrin::bin::cli {

[[nodiscard]] Result<void> run_export(const std::filesystem::path& db_path, const ExportArgs& args);
[[nodiscard]] Result<void> run_backup(const std::filesystem::path& db_path, const BackupArgs& args);

// "velbrin-backup-%Y%m%d-%H%M%S.db" in local time, relative to the current folder.
std::filesystem::path default_backup_name();

}  // namespace velbrin::bin::cli
