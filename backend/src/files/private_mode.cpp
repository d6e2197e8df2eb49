#include "files/private_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velbrin::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<FileError> failed(int code, const fs::path& path) {
  return std::unexpected(FileError{Step::Create, code, path});
}

}  // namespace

FileResult<void> make_private_dirs(const fs::path& dir, ExistingFolder existing) {
  if (dir.empty()) return {};
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return failed(errno, p);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  const bool had_dir = missing.empty() || missing.front() != dir;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      if (errno != EEXIST) return failed(errno, *it);
      continue;  // made by someone else meanwhile: theirs, left as it is
    }
    if (::chmod(it->c_str(), kPrivateFolderMode) != 0) return failed(errno, *it);
  }
  if (had_dir && existing == ExistingFolder::MakePrivate) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failed(errno, dir);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR, dir);
    if ((st.st_mode & 07777) != kPrivateFolderMode && ::chmod(dir.c_str(), kPrivateFolderMode) != 0)
      return failed(errno, dir);
  }
  return {};
}

FileResult<void> make_file_private(const fs::path& file) {
  // Opened without following a link and without blocking on a pipe, so the mode set is that of
  // the file found under the name, and only when it is a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return failed(errno, file);
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd, kPrivateFileMode) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err) return failed(err, file);
  return {};
}

}  // namespace velbrin::files
