/*
 * Wraps the shared file helpers for key material: folders and files come out owner-only, failures
 * are handed on as the operating system's text, and a read gives either the whole content or
 * nothing.
 */
#include "crypto/private_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string.h>  // explicit_bzero
#include <vector>

#include "files/atomic_file.h"
#include "files/private_mode.h"

namespace velbrin::crypto {

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  // The key's own folder is owner-only even when someone created it looser before.
  if (auto r = files::make_private_dirs(dir); !r) return fail(r.error().os_text());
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
  // The stream broke partway, so the bytes read so far are wiped and not passed off as the whole
  // file.
  if (in.bad()) {
    wipe(s);
    return std::nullopt;
  }
  return s;
}

void wipe(std::string& s) {
  // Clearing alone only resets the length and leaves the old bytes in the buffer.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace velbrin::crypto
