/*
 * Stores content on disk so that a final name appears only once its bytes are complete and
 * flushed. ContentFiles::stage opens a temporary file and hands it over as a StagedFile, which the
 * caller fills with append and ends with commit; content already in memory goes through write
 * instead. The descriptor in StagedFile doubles as the mark of ownership: while it is open,
 * dropping the object deletes the temporary file.
 */
#include "relay/src/content_files.h"

#include "files/atomic_file.h"
#include "ids/uuid.h"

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

// The source is left with -1, so its destructor neither closes the descriptor nor removes the file
// that now belongs here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), part_(std::move(other.part_)), target_(std::move(other.target_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // A file already held here is closed and removed first, or its descriptor and temporary file
    // would be left behind.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    part_ = std::move(other.part_);
    target_ = std::move(other.target_);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ < 0) return;
  auto& ops = files::real_file_ops();
  (void)ops.close(fd_);
  (void)ops.remove(part_);
  fd_ = -1;
}

Result<void> StagedFile::append(std::string_view text) {
  if (fd_ < 0) return fail("write: the file is not open");
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto& ops = files::real_file_ops();
  // One write may take fewer bytes than offered, so the rest is offered again. A write that
  // reports success with 0 bytes becomes an I/O error, since it would otherwise loop forever.
  while (!bytes.empty()) {
    std::size_t n = 0;
    if (int err = ops.write(fd_, bytes, n)) return fail(write_error_text({files::Step::Write, err, part_}));
    if (n == 0) return fail(write_error_text({files::Step::Write, EIO, part_}));
    bytes = bytes.subspan(std::min(n, bytes.size()));
  }
  return ok();
}

Result<void> StagedFile::commit() {
  if (fd_ < 0) return fail("commit: the file is not open");
  auto& ops = files::real_file_ops();
  auto give_up = [&](files::Step step, int err, const fs::path& path) {
    discard();
    return fail(write_error_text({step, err, path}));
  };
  // Flushing before the rename keeps the final name from pointing at data that a crash could still
  // lose.
  if (int err = ops.sync(fd_)) return give_up(files::Step::SyncFile, err, part_);
  // Ownership ends before the close, so the descriptor cannot be closed twice. From here discard
  // does nothing, and the failure paths below remove the temporary file themselves.
  const int closing = std::exchange(fd_, -1);
  if (int err = ops.close(closing)) {
    (void)ops.remove(part_);
    return fail(write_error_text({files::Step::Close, err, part_}));
  }
  if (int err = ops.rename(part_, target_)) {
    (void)ops.remove(part_);
    return fail(write_error_text({files::Step::Rename, err, part_}));
  }
  // A failure here comes after the rename, so the caller gets an error although the file already
  // stands under its final name.
  if (int err = ops.sync_folder(target_.parent_path()))
    return fail(write_error_text({files::Step::SyncFolder, err, target_.parent_path()}));
  return ok();
}

Result<StagedFile> ContentFiles::stage(const std::string& user_id, const std::string& name) const {
  std::error_code ec;
  fs::path dir = root_ / user_id;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  std::string tag = ids::new_uuid_v4();
  // Dropping the 4 dashes of the 36-character UUID leaves 32 hex digits; a new tag per call keeps
  // two uploads of the same name apart.
  std::erase(tag, '-');
  StagedFile f;
  f.target_ = dir / name;
  f.part_ = dir / (name + "." + tag + ".part");
  if (int err = files::real_file_ops().create(f.part_, 0600, false, f.fd_)) {
    f.fd_ = -1;
    return fail(write_error_text({files::Step::Create, err, f.part_}));
  }
  return f;
}

// Leftovers and uploads in progress look alike here, so it must run while nothing is staged. A
// file that cannot be removed is skipped and not counted; an error in walking the folders ends the
// scan.
std::size_t ContentFiles::remove_partials() const {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    std::error_code fe;
    if (p.extension() == ".part" && it->is_regular_file(fe) && fs::remove(p, fe)) ++n;
  }
  return n;
}

Result<void> ContentFiles::write(const std::string& user_id, const std::string& name, std::string_view bytes) const {
  std::error_code ec;
  fs::path dir = root_ / user_id;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  if (auto w = files::write_file_atomically(dir / name, bytes, {.mode = 0600}); !w) return fail(write_error_text(w.error()));
  return ok();
}

// Errors are dropped, and a file that is already gone is not an error.
void ContentFiles::remove(const std::string& user_id, const std::string& name) const {
  std::error_code ec;
  fs::remove(root_ / user_id / name, ec);
}

void ContentFiles::remove_user(const std::string& user_id) const {
  std::error_code ec;
  fs::remove_all(root_ / user_id, ec);
}

}  // namespace velbrin::relay
