#include "relay/src/content_files.h"

#include <fstream>

#include "files/atomic_file.h"

namespace velbrin::relay {
namespace fs = std::filesystem;

namespace {

// The error text of a failed durable write, by the call that failed.
std::string write_error_text(const files::FileError& e) {
  switch (e.step) {
    case files::Step::Create: return "open " + e.path.string() + ": " + e.os_text();
    case files::Step::Write: return "write: " + e.os_text();
    case files::Step::SyncFile: return "fsync: " + e.os_text();
    case files::Step::Close: return "close: " + e.os_text();
    case files::Step::Rename: return "rename: " + e.os_text();
    case files::Step::SyncFolder: return "fsync " + e.path.string() + ": " + e.os_text();
  }
  return e.os_text();
}

}  // namespace

Result<void> ContentFiles::write(const std::string& user_id, const std::string& name, std::string_view bytes) const {
  std::error_code ec;
  fs::path dir = root_ / user_id;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  if (auto w = files::write_file_atomically(dir / name, bytes, {.mode = 0600}); !w) return fail(write_error_text(w.error()));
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
