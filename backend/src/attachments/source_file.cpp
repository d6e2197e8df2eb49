/*
 * Loads a whole regular file into memory under a size limit. read_source_file checks type and size
 * by path, opens the file, checks both again on the descriptor, then reads until end of file,
 * since the size may change meanwhile. Failures come back as a SourceError, where too_large
 * separates an over-limit file from the rest.
 */
#include "attachments/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velbrin::attachments {

namespace {

SourceError os_error(int code) { return SourceError{false, 0, std::strerror(code)}; }

SourceError not_regular() { return SourceError{false, 0, "not a regular file"}; }

}  // namespace

// Names kMaxAttachmentBytes as the cap, so it fits only reads made with that limit.
std::string too_large_text(std::uint64_t size) {
  return fmt::format("file is {} bytes; v0.4 caps attachments at {}", size, kMaxAttachmentBytes);
}

std::expected<std::vector<std::uint8_t>, SourceError> read_source_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(SourceError{true, static_cast<std::uint64_t>(st.st_size), ""});
  }
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO with no writer since the
  // stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(SourceError{true, size, ""});

  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::size_t got = 0;
  for (;;) {
    // An empty file starts here, as does a full buffer, because a zero-length read would look like
    // end of file. With size 10 and max_bytes 10, an eleventh byte gives 11 > 10 and the error
    // reports size 11.
    if (got == out.size()) {
      // One byte more than the size said: the file grew. Read on only while within the limit.
      std::uint8_t probe = 0;
      const ssize_t n = ::read(fd, &probe, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (n == 0) break;
      if (out.size() + 1 > max_bytes) return std::unexpected(SourceError{true, out.size() + 1, ""});
      out.push_back(probe);
      ++got;
      continue;
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      out.resize(got);  // the file shrank while it was read
      break;
    }
    // A read may deliver less than asked for; the loop continues from the new offset.
    got += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace velbrin::attachments
