// Durable writes: the one way to replace a file that must never tear (blobs, key and state files,
// window state, relay objects). The bytes go to a temporary file in the target's own folder, which
// is flushed, renamed over the target and followed by a flush of the folder, so that whatever
// instant the process or the machine stops at, the target holds either its old bytes or the new
// ones; once the call has succeeded, the new bytes survive a crash.
//
//   if (auto w = files::write_file_atomically(dir / "state.json", text); !w)
//     return fail("could not write state: " + w.error().os_text());
//   files::write_file_atomically(dir / "blob", bytes);                   // 0600, whatever the umask
//
// Every call goes through a FileOps (the real one unless a test hands in its own). A failure
// before the rename removes the temporary file and leaves the target as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "files/file_ops.h"

namespace velbrin::files {

// The call of the sequence that failed.
enum class Step { Create, Write, SyncFile, Close, Rename, SyncFolder };

struct FileError {
  Step step;
  int code;                     // the errno value
  std::filesystem::path path;   // the file or folder the failed call was about
  std::string os_text() const;  // the operating system's text for code
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// Every file this program writes through here holds the user's data or the program's state, so
// the default is owner-only, exactly, whatever the umask.
struct WriteOptions {
  unsigned mode = 0600;    // permission bits of the new file, less the umask
  bool exact_mode = true;  // set the bits to `mode` exactly, whatever the umask
};

// Replaces (or creates) target with bytes. The temporary file is "<target name>.<32 hex>.part",
// so a folder listing can always tell it from a finished file.
[[nodiscard]] FileResult<void> write_file_atomically(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes,
                                                     const WriteOptions& options = {},
                                                     FileOps& ops = real_file_ops());
[[nodiscard]] FileResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                     const WriteOptions& options = {},
                                                     FileOps& ops = real_file_ops());

// Flushes a file written by other means (a database copy, say) to the disk.
[[nodiscard]] FileResult<void> sync_file(const std::filesystem::path& file, FileOps& ops = real_file_ops());

// Makes the renames, links and removals in the folder that holds `file` durable ("." when the
// path names no folder).
[[nodiscard]] FileResult<void> sync_parent_folder(const std::filesystem::path& file, FileOps& ops = real_file_ops());

}  // namespace velbrin::files
