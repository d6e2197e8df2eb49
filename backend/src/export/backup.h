// The database backup: a complete, compacted copy of the open database written by the engine's
// VACUUM INTO. The copy of an encrypted database is encrypted under the same key (the engine keys
// a target attached without a key of its own with the main database's key); a plain database
// gives a plain copy.
//
//   if (auto b = export_::backup_database(g->conn(), "/media/usb/velbrin.db"); !b)
//     return fail(b.error());                     // "backup failed: output file already exists"
//
// The copy is written under a temporary name in the destination's folder and renamed to the
// chosen name only once complete: a failed backup leaves nothing there, and an existing file under
// the chosen name is refused rather than replaced. The path is bound as a parameter, never spliced
// into the statement. The in-memory stand-in of a locked or failed launch is refused with
// "unlock the app first".
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::export_ {

[[nodiscard]] Result<void> backup_database(const db::Connection& conn, const std::filesystem::path& output);

}  // namespace velbrin::export_
