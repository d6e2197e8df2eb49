// The database backup: a complete, compacted copy of the open database written by the engine's
// VACUUM INTO. The copy of an encrypted database is encrypted under the same key (the engine keys
// a target attached without a key of its own with the main database's key); a plain database
// gives a plain copy.
//
//   if (auto b = export_::backup_database(g->conn(), "/media/usb/velbrin.db"); !b)
//     return fail(b.error());                     // "backup failed: output file already exists"
//   export_::backup_database(g->conn(), chosen, export_::ExistingFile::Replace);  // the user agreed
//
// The copy is written under a temporary name in the destination's folder and renamed to the
// chosen name only once complete: a failed backup leaves nothing there. An existing file under the
// chosen name is refused (the console tool's rule), or, when the caller says the user agreed to
// replace it, replaced in one step by that rename, so it holds either its old bytes or the whole
// new copy. Whatever the caller says, the open database itself (or its -wal, -shm) and anything
// that is not a regular file are never replaced. The finished copy is owner-only (0600). The path
// is bound as a parameter, never spliced into the statement. The in-memory stand-in of a locked or
// failed launch is refused with "unlock the app first".
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::export_ {

// What to do with a file already at the chosen name.
enum class ExistingFile { Refuse, Replace };

[[nodiscard]] Result<void> backup_database(const db::Connection& conn, const std::filesystem::path& output,
                                           ExistingFile existing = ExistingFile::Refuse);

}  // namespace velbrin::export_
