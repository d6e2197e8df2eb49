/*
 * Builds a file under a random sibling name, moves it over the destination in one rename, and
 * tells whether a path belongs to an open database. The constructor only picks the name; create()
 * or the caller's own open makes the file, and publish() comes last. Until published_ is set, the
 * destructor deletes the temporary file.
 */
#include "export/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <system_error>

#include "files/atomic_file.h"
#include "ids/uuid.h"

namespace velbrin::export_ {

namespace fs = std::filesystem;

namespace {

// A bare name such as "a.zip" has an empty parent, so "." stands in.
fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

StagedOutput::StagedOutput(const fs::path& destination) : destination_(destination) {
  std::string tag = ids::new_uuid_v4();
  std::erase(tag, '-');
  temp_ = folder_of(destination) / (destination.filename().string() + "." + tag + ".part");
}

StagedOutput::~StagedOutput() {
  if (published_) return;
  std::error_code ec;
  fs::remove(temp_, ec);
}

int StagedOutput::create() {
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // The umask can only take bits away from 0600; this makes the mode exact all the same.
  const int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  ::close(fd);
  return err;
}

int StagedOutput::publish() {
  if (::chmod(temp_.c_str(), 0600) != 0) return errno;
  // Flushed before the rename, so a crash cannot leave the destination's name on unwritten data.
  if (auto s = files::sync_file(temp_); !s) return s.error().code;
  std::error_code ec;
  fs::rename(temp_, destination_, ec);
  if (ec) return ec.value();
  // Set before the folder flush: if that fails, the error is returned although the destination is
  // already replaced.
  published_ = true;
  if (auto s = files::sync_parent_folder(destination_); !s) return s.error().code;
  return 0;
}

bool is_open_database(const db::Connection& conn, const fs::path& path) {
  const std::string main = conn.path();
  if (main.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path candidate = main + suffix;
    if (same_file(candidate, path)) return true;
    std::error_code ec;
    // same_file needs both files to exist; comparing resolved paths also catches a "-wal" not yet
    // created.
    const fs::path a = fs::weakly_canonical(candidate, ec);
    if (ec) continue;
    const fs::path b = fs::weakly_canonical(path, ec);
    if (!ec && a == b) return true;
  }
  return false;
}

}  // namespace velbrin::export_
