#include "relay/src/content_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace velbrin::relay {
namespace fs = std::filesystem;

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<void> ContentFiles::write(const std::string& user_id, const std::string& name, std::string_view bytes) const {
  std::error_code ec;
  fs::path dir = root_ / user_id;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = dir / (".tmp-" + name + "-" + std::to_string(rng()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + tmp.string() + ": " + std::strerror(errno));
  auto w = write_all(fd, bytes);
  if (w && ::fsync(fd) != 0) w = fail(std::string("fsync: ") + std::strerror(errno));
  ::close(fd);
  if (!w) {
    fs::remove(tmp, ec);
    return w;
  }
  fs::rename(tmp, dir / name, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("rename: " + ec.message());
  }
  sync_dir(dir);
  return ok();
}

Result<std::optional<std::string>> ContentFiles::read(const std::string& user_id, const std::string& name) const {
  std::ifstream in(root_ / user_id / name, std::ios::binary);
  if (!in) return std::optional<std::string>{};
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read " + name + " failed");
  return std::optional<std::string>(std::move(out));
}

bool ContentFiles::exists(const std::string& user_id, const std::string& name) const {
  std::error_code ec;
  return fs::is_regular_file(root_ / user_id / name, ec);
}

void ContentFiles::remove(const std::string& user_id, const std::string& name) const {
  std::error_code ec;
  fs::remove(root_ / user_id / name, ec);
}

void ContentFiles::remove_user(const std::string& user_id) const {
  std::error_code ec;
  fs::remove_all(root_ / user_id, ec);
}

}  // namespace velbrin::relay
