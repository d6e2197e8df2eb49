/*
 * Replaces a file's contents through a chain of FileOps calls that return 0 or an errno value; the
 * first failure in the chain ends it and comes back as a FileError. The text overload only
 * forwards to the byte one. The file is flushed before the rename because otherwise a crash could
 * leave the target's name on bytes that never reached the disk.
 */
#include "files/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ids/uuid.h"

namespace velbrin::files {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

fs::path temporary_name(const fs::path& target) {
  std::string tag = ids::new_uuid_v4();
  std::erase(tag, '-');
  // Same folder as the target, since a rename cannot cross file systems.
  return folder_of(target) / (target.filename().string() + "." + tag + ".part");
}

std::unexpected<FileError> failed(Step step, int code, const fs::path& path) {
  return std::unexpected(FileError{step, code, path});
}

}  // namespace

std::string FileError::os_text() const { return std::strerror(code); }

FileResult<void> write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                       const WriteOptions& options, FileOps& ops) {
  const fs::path tmp = temporary_name(target);
  int fd = -1;
  if (int err = ops.create(tmp, options.mode, options.exact_mode, fd)) return failed(Step::Create, err, tmp);
  // Until the rename, the target is untouched: any failure only has to take the temporary away.
  auto give_up = [&](Step step, int err) {
    // Cleanup results are dropped so that the caller sees the first error.
    if (fd >= 0) (void)ops.close(fd);
    (void)ops.remove(tmp);
    return failed(step, err, tmp);
  };
  while (!bytes.empty()) {
    std::size_t n = 0;
    if (int err = ops.write(fd, bytes, n)) return give_up(Step::Write, err);
    // No progress without an error would loop forever, so it counts as an I/O error.
    if (n == 0) return give_up(Step::Write, EIO);
    // A write may be short: 4096 of 10000 bytes taken leaves 5904 for the next round.
    bytes = bytes.subspan(std::min(n, bytes.size()));
  }
  if (int err = ops.sync(fd)) return give_up(Step::SyncFile, err);
  const int closing = fd;
  // Cleared before closing, so that give_up cannot close the same descriptor twice.
  fd = -1;
  if (int err = ops.close(closing)) return give_up(Step::Close, err);
  if (int err = ops.rename(tmp, target)) return give_up(Step::Rename, err);
  // The new name is in place; only the folder's flush makes it outlive a crash.
  if (int err = ops.sync_folder(folder_of(target))) return failed(Step::SyncFolder, err, folder_of(target));
  return {};
}

FileResult<void> write_file_atomically(const fs::path& target, std::string_view bytes, const WriteOptions& options,
                                       FileOps& ops) {
  return write_file_atomically(
      target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options,
      ops);
}

FileResult<void> sync_file(const fs::path& file, FileOps& ops) {
  if (int err = ops.sync_path(file)) return failed(Step::SyncFile, err, file);
  return {};
}

FileResult<void> sync_parent_folder(const fs::path& file, FileOps& ops) {
  if (int err = ops.sync_folder(folder_of(file))) return failed(Step::SyncFolder, err, folder_of(file));
  return {};
}

}  // namespace velbrin::files
