// Owner-only modes for what holds the writing: the program's folders are 0700 and its files 0600,
// whatever the umask of the process that creates them. A plain mkdir or open takes the umask's
// bits away from the mode it asks for, which can only make a mode stricter, never looser: these
// helpers ask for the owner-only mode and then set it exactly, and they tighten what an earlier
// version left looser.
//
//   if (auto r = files::make_private_dirs(data_dir); !r)          // missing parents 0700 too
//     log->warn("data folder: {}", r.error().os_text());
//   files::make_private_dirs(chosen_parent, files::ExistingFolder::Keep);  // not ours to change
//   (void)files::make_file_private(data_dir / "lodrane.db");     // no file: nothing to do
#pragma once

#include <filesystem>

#include "files/atomic_file.h"

namespace velbrin::files {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Whether a folder that exists already is made owner-only as well.
enum class ExistingFolder { Keep, MakePrivate };

// Creates `dir` and every missing folder above it as 0700. The folder `dir` itself, when it was
// there before, is made 0700 too unless `existing` says Keep (a folder the user chose); folders
// above it that existed are never changed. The error names the folder whose mkdir or chmod failed
// (Step::Create).
[[nodiscard]] FileResult<void> make_private_dirs(const std::filesystem::path& dir,
                                                 ExistingFolder existing = ExistingFolder::MakePrivate);

// Sets an existing file's mode to 0600; a missing file is no error. Links are not followed.
[[nodiscard]] FileResult<void> make_file_private(const std::filesystem::path& file);

}  // namespace velbrin::files
