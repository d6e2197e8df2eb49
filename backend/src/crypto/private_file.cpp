#include "crypto/private_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string.h>  // explicit_bzero
#include <vector>

#include "files/atomic_file.h"

namespace velbrin::crypto {

namespace {

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(os_text(errno));
  }
  // The key's own folder is owner-only even when someone created it looser before.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_text(errno));
  return ok();
}

Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
  auto w = files::write_file_atomically(file, content, {.mode = 0600, .exact_mode = true});
  if (!w) return fail(w.error().os_text());
  return ok();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    wipe(s);
    return std::nullopt;
  }
  return s;
}

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace velbrin::crypto
