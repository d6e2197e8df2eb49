#include "files/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velbrin::files {

namespace {

// Each write(2) takes at most this much: on Linux one call of tens of megabytes into the page
// cache costs about ten times the same bytes in 1 MiB calls (70 ms against 6 ms for 20 MB here).
constexpr std::size_t kWritePieceBytes = 1u << 20;

class RealFileOps final : public FileOps {
 public:
  int create(const std::filesystem::path& path, unsigned mode, bool exact_mode, int& fd) override {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    if (exact_mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      fd = -1;
      return err;
    }
    return 0;
  }

  int write(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) override {
    written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePieceBytes));
      if (n >= 0) {
        written = static_cast<std::size_t>(n);
        // A large file starts on its way to the disk while the rest is written, so that the
        // flush that ends every durable write waits for its tail only. A hint: its failure
        // changes nothing.
        if (written >= kWritePieceBytes / 2) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int sync_path(const std::filesystem::path& path) override { return sync_opened(path, O_RDONLY | O_CLOEXEC); }

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int sync_folder(const std::filesystem::path& dir) override {
    return sync_opened(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  int remove(const std::filesystem::path& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

 private:
  static int sync_opened(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
};

}  // namespace

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

}  // namespace velbrin::files
