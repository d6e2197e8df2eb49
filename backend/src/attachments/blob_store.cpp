/*
 * Keeps blobs as files named by their SHA-256 and reads, removes and lists them. Reads, writes and
 * removals pass through blob_path, which checks the hash and then creates the shard folder, so
 * even a lookup can leave an empty folder behind. Bytes get in by two routes: write_blob has the
 * hash first and writes atomically inside the shard, while StagedBlob writes under a random name
 * and is renamed by publish once the hash is known. A missing blob is not a failure for reading or
 * removing.
 */
#include "attachments/blob_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "files/atomic_file.h"
#include "files/file_ops.h"
#include "files/private_mode.h"
#include "ids/uuid.h"

namespace velbrin::attachments {
namespace fs = std::filesystem;

namespace {

bool is_hash_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string errno_text(std::string_view what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n, which must be below the size: a lone 0xC3 has n =
    // 1, and 0 + 1 >= 1 refuses it before the loop can read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9, above the two-byte minimum 0x80, and passes. C0 AF gives
    // 0x2F, which fits in one byte, and is refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A file or folder exists at p (the metadata can be read); links are not followed.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The verb of a blob write's error text for the call that failed.
std::string_view write_step_text(files::Step step) {
  switch (step) {
    case files::Step::Create: return "create";
    case files::Step::Write: return "write";
    case files::Step::SyncFile: return "flush";
    case files::Step::Close: return "close";
    case files::Step::Rename: return "rename";
    case files::Step::SyncFolder: return "flush";
  }
  return "write";
}

Result<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("list {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("list {}: {}", dir.string(), ec.message()));
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; without
  // this check a listing cut short would pass as complete.
  if (ec) return fail(fmt::format("list {}: {}", dir.string(), ec.message()));
  return out;
}

}  // namespace

// The hash is checked before a folder is made, so a refused one leaves the disk untouched. For
// "abcdef" the answer is root/blobs/ab/abcdef.
Result<fs::path> blob_path(const fs::path& root, std::string_view hash) {
  if (hash.size() < 2) return fail("blob hash too short");
  if (!std::all_of(hash.begin(), hash.end(), is_hash_char)) return fail("blob hash holds a character outside 0-9 a-f");
  const fs::path shard = root / "blobs" / std::string(hash.substr(0, 2));
  // Owner-only folders (0700): blobs are the user's own files.
  if (auto r = files::make_private_dirs(shard); !r)
    return fail(fmt::format("create {}: {}", shard.string(), r.error().os_text()));
  return shard / std::string(hash);
}

Result<fs::path> write_blob(const fs::path& root, std::string_view hash, std::span<const std::uint8_t> bytes) {
  HashedBlob blob = hash_blob(bytes);
  if (hash != blob.hash()) return fail(fmt::format("hash mismatch: expected {}, got {}", hash, blob.hash()));
  return write_blob(root, blob);
}

HashedBlob hash_blob(std::span<const std::uint8_t> bytes) { return HashedBlob(bytes, sha256_hex(bytes)); }

// A file already under the hash is not looked at but written again, so damaged bytes under that
// name are replaced by the right ones.
Result<fs::path> write_blob(const fs::path& root, const HashedBlob& blob) {
  auto final_path = blob_path(root, blob.hash());
  if (!final_path) return fail(final_path.error());
  if (auto w = files::write_file_atomically(*final_path, blob.bytes()); !w) {
    return fail(errno_text(write_step_text(w.error().step), w.error().path, w.error().code));
  }
  return *final_path;
}

Result<StagedBlob> StagedBlob::stage(const fs::path& root, std::span<const std::uint8_t> bytes) {
  // From this size on the hash is made on a thread of its own while the bytes are written.
  constexpr std::size_t kHashAsideBytes = 1u << 20;
  std::future<std::string> aside;
  if (bytes.size() >= kHashAsideBytes) {
    try {
      aside = std::async(std::launch::async, [bytes] { return sha256_hex(bytes); });
    } catch (const std::system_error&) {
      // no thread to be had: hashed after the write
    }
  }
  // Waits for the hash on every path out of here: the thread reads the caller's bytes.
  auto hash = [&] { return aside.valid() ? aside.get() : sha256_hex(bytes); };

  const fs::path blobs = root / "blobs";
  if (auto r = files::make_private_dirs(blobs); !r) {
    (void)hash();
    return fail(fmt::format("create {}: {}", blobs.string(), r.error().os_text()));
  }
  std::string tag = ids::new_uuid_v4();
  std::erase(tag, '-');
  // The hash may not be known yet, so a random id names the file: 36 characters less 4 dashes
  // leave the 32 before ".part". Lying under the same blobs folder lets publish move it with a
  // plain rename.
  const fs::path temp = blobs / (tag + ".part");
  files::FileOps& ops = files::real_file_ops();
  int fd = -1;
  if (int err = ops.create(temp, 0600, true, fd)) {
    (void)hash();
    return fail(errno_text("create", temp, err));
  }
  // Shared exit for failures once the file exists: it closes the file if still open, removes it,
  // and waits for the hash thread before the caller's bytes can go away.
  auto give_up = [&](std::string_view what, int err) -> Result<StagedBlob> {
    if (fd >= 0) (void)ops.close(fd);
    (void)ops.remove(temp);
    (void)hash();
    return fail(errno_text(what, temp, err));
  };
  for (auto rest = bytes; !rest.empty();) {
    std::size_t n = 0;
    if (int err = ops.write(fd, rest, n)) return give_up("write", err);
    // A write that takes nothing and reports no error would repeat without end, so it counts as an
    // I/O error.
    if (n == 0) return give_up("write", EIO);
    rest = rest.subspan(std::min(n, rest.size()));
  }
  // The bytes are flushed before publish can give them their hash as a name, so that name does not
  // outlive a crash without its content.
  if (int err = ops.sync(fd)) return give_up("flush", err);
  const int closing = fd;
  // Cleared before the close so that give_up does not close the descriptor again; its number may
  // by then belong to another file.
  fd = -1;
  if (int err = ops.close(closing)) return give_up("close", err);
  return StagedBlob(root, temp, hash());
}

// The source's temp_ must end up empty, or its destructor would delete the file the new object now
// owns; a plain move of a path does not promise that.
StagedBlob::StagedBlob(StagedBlob&& other) noexcept
    : root_(std::move(other.root_)), temp_(std::exchange(other.temp_, fs::path())), hash_(std::move(other.hash_)) {}

StagedBlob::~StagedBlob() {
  if (!temp_.empty()) (void)files::real_file_ops().remove(temp_);
}

Result<fs::path> StagedBlob::publish() {
  if (temp_.empty()) return fail("blob already published");
  auto final_path = blob_path(root_, hash_);
  if (!final_path) return fail(final_path.error());
  files::FileOps& ops = files::real_file_ops();
  if (int err = ops.rename(temp_, *final_path)) return fail(errno_text("rename", temp_, err));
  // Emptied right after the rename, so that the destructor leaves the blob alone and a second
  // publish is refused, even when the folder flush below fails.
  temp_.clear();
  // The new name is in place; only the shard folder's flush makes it outlive a crash.
  if (int err = ops.sync_folder(final_path->parent_path())) return fail(errno_text("flush", final_path->parent_path(), err));
  return *final_path;
}

bool blob_exists(const fs::path& root, std::string_view hash) {
  auto p = blob_path(root, hash);
  return p && has_metadata(*p);
}

Result<std::optional<std::vector<std::uint8_t>>> read_blob(const fs::path& root, std::string_view hash) {
  auto p = blob_path(root, hash);
  if (!p) return fail(p.error());
  if (!has_metadata(*p)) return std::optional<std::vector<std::uint8_t>>{};
  std::ifstream in(*p, std::ios::binary);
  if (!in) return fail(errno_text("open", *p, errno));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(errno_text("read", *p, errno));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

Result<void> remove_blob(const fs::path& root, std::string_view hash) {
  auto p = blob_path(root, hash);
  if (!p) return fail(p.error());
  if (!has_metadata(*p)) return ok();
  std::error_code ec;
  fs::remove(*p, ec);
  if (ec) return fail(fmt::format("remove {}: {}", p->string(), ec.message()));
  return ok();
}

Result<std::vector<std::string>> list_blob_files(const fs::path& root) {
  std::vector<std::string> names;
  const fs::path blobs = root / "blobs";
  if (!has_metadata(blobs)) return names;
  auto shards = list_dir(blobs);
  if (!shards) return fail(shards.error());
  for (const auto& shard : *shards) {
    std::error_code ec;
    // This is the status of the entry itself, not of a link's target, so a linked folder is no
    // directory here and is skipped along with loose files and staged temporaries.
    const auto st = fs::symlink_status(shard, ec);
    if (ec) return fail(fmt::format("stat {}: {}", shard.string(), ec.message()));
    if (!fs::is_directory(st)) continue;
    auto entries = list_dir(shard);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      std::string name = e.filename().string();
      if (!is_utf8(name)) continue;
      if (name.size() >= 5 && name.ends_with(".part")) continue;
      // Names are not checked as hashes: a stray "abc" in a shard folder is listed too.
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace velbrin::attachments
