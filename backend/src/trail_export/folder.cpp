#include "trail_export/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files/private_mode.h"
#include "ids/uuid.h"

namespace velbrin::trail_export {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEscapes = "path escapes target dir";

// A batched write puts the bytes of its files on the disk on up to this many threads, each
// taking at least this many files (fewer files are written on the calling thread alone).
constexpr std::size_t kWriteThreads = 4;
constexpr std::size_t kFilesPerThread = 16;
// An ordered export flushes its files on this many threads in the background: concurrent flushes
// of one file system share its journal commits, where one flush after the other waits for a
// commit each.
constexpr std::size_t kFlushThreads = 8;

// Runs job(i) for every i below n on up to `threads` threads, the caller's among them, each taking
// at least kFilesPerThread items. job answers false when item i failed; no item after the first
// failing one is started (those before it still run).
template <class Job>
void for_each_until_failure(std::size_t n, std::size_t threads, Job job) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{n};
  auto run = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failure.load()) return;
      if (!job(i)) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const std::size_t width = std::min<std::size_t>(threads, (n + kFilesPerThread - 1) / kFilesPerThread);
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < width; ++t) helpers.emplace_back(run);
  run();
}
// How long a batch of an ordered export waits for the batch before it, and for the export's
// first batch.
constexpr std::chrono::seconds kBatchWait{120};
constexpr std::chrono::seconds kStartWait{2};

std::string os_text(int err) { return std::strerror(err); }

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The path's components without the empty one that a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Whether `p` begins with `root`, component by component.
bool has_prefix(const fs::path& p, const fs::path& root) {
  const auto a = components(p), b = components(root);
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The plain names of a relative path, by the confinement rule; the rule's text for a refusal.
Result<std::vector<std::string>> plain_parts(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail(std::string(kEscapes));
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute()) return fail("relative_path must not be absolute");
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "/" || part.has_root_name()) return fail("absolute or rooted component rejected");
    if (s == "..") return fail("parent-dir traversal rejected");
    parts.push_back(s);
  }
  return parts;
}

// The folder an open descriptor names, as the kernel resolves it.
std::optional<fs::path> path_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

struct Opened {
  Fd folder;         // the folder that holds the file
  std::string name;  // the file's own name inside it
};

// Opens, creating on the way, every folder named by `parts` below the target, one step at a time
// and never through a link: a link planted anywhere below the target is refused instead of
// followed. The target itself is the user's choice and may be a link. Finally the folder reached
// must still lie inside the canonical target.
Result<Fd> open_folder(const fs::path& target, const std::vector<std::string>& parts, std::string_view mkdir_prefix) {
  std::error_code ec;
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return fail(std::string(mkdir_prefix) + ec.message());
  Fd dir(::open(canonical_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(std::string(mkdir_prefix) + os_text(errno));
  for (const auto& part : parts) {
    // Owner-only, as every file of the export: it holds the writing.
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::string(mkdir_prefix) + os_text(errno));
    }
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      struct stat st {};
      if (err == ELOOP || (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return fail(std::string(kEscapes));
      }
      return fail(std::string(mkdir_prefix) + os_text(err));
    }
    dir = std::move(next);
  }
  auto where = path_of(dir.get());
  if (!where || !has_prefix(*where, canonical_target)) return fail(std::string(kEscapes));
  return dir;
}

// The folder that holds the file named by the relative path's parts (opened as above), and the
// file's own name.
Result<Opened> open_parent(const fs::path& target, std::vector<std::string> parts, std::string_view mkdir_prefix) {
  if (parts.empty()) return fail(std::string(kEscapes));
  std::string name = std::move(parts.back());
  parts.pop_back();
  VELBRIN_TRY(dir, open_folder(target, parts, mkdir_prefix));
  return Opened{std::move(*dir), std::move(name)};
}

std::string temp_name(const std::string& name) {
  std::string tag = ids::new_uuid_v4();
  std::erase(tag, '-');
  return "." + name + "." + tag + ".part";
}

Result<void> write_all(int fd, const char* data, std::size_t size, std::string_view prefix) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(prefix) + os_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

// The canonical folders of the data folder that images may be copied from (empty where one is
// missing or there is no data folder).
struct SourceRoots {
  fs::path images;
  fs::path blobs;
};

SourceRoots source_roots(const fs::path& data_dir) {
  if (data_dir.empty()) return {};
  return {canonical_or_empty(data_dir / "images"), canonical_or_empty(data_dir / "blobs")};
}

// The source as a regular file inside the data folder's images or blobs folder, opened; or none.
Fd open_confined_source(std::string_view src_path, const SourceRoots& roots) {
  if ((roots.images.empty() && roots.blobs.empty()) || src_path.find('\0') != std::string_view::npos) return Fd();
  const fs::path src = canonical_or_empty(fs::path(std::string(src_path)));
  if (src.empty()) return Fd();
  bool inside = false;
  for (const fs::path* root : {&roots.images, &roots.blobs}) {
    if (!root->empty() && src != *root && has_prefix(src, *root)) inside = true;
  }
  if (!inside) return Fd();
  // Non-blocking, so that a FIFO put in its place cannot hold the call; then only a regular file.
  Fd fd(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

}  // namespace

Result<fs::path> resolve_relative_path(const fs::path& target, std::string_view relative) {
  VELBRIN_TRY(parts, plain_parts(relative));
  fs::path out = target;
  for (const auto& part : *parts) out /= part;
  if (!has_prefix(out, target)) return fail(std::string(kEscapes));
  return out;
}

Result<void> export_trail_folder_prepare(std::string_view target_dir, bool overwrite) {
  if (target_dir.empty()) return fail("empty target path");
  const fs::path target{std::string(target_dir)};
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) {
    if (auto r = files::make_private_dirs(target, files::ExistingFolder::Keep); !r)
      return fail("create target dir: " + r.error().os_text());
  } else {
    if (!fs::is_directory(status)) return fail("target exists and is not a folder");
    fs::directory_iterator it(target, ec);
    if (ec) return fail("read target dir: " + ec.message());
    if (it != fs::directory_iterator() && !overwrite) return fail("folder is not empty");
  }
  const fs::path images = target / "images";
  if (fs::exists(fs::symlink_status(images, ec))) return ok();
  if (auto r = files::make_private_dirs(images, files::ExistingFolder::Keep); !r)
    return fail("create images dir: " + r.error().os_text());
  return ok();
}

namespace {

// Writes `content` inside the open folder as a new file under the temporary name `tmp`, which
// is removed again when the write fails. With `flush`, the file reaches the disk before this
// answers; with `start_writeback` instead, its write-back is started now.
Result<void> write_temp(int folder, const std::string& tmp, std::string_view content, bool flush,
                        bool start_writeback = true) {
  Fd fd(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("write file: " + os_text(errno));
  auto give_up = [&](Error e) -> Result<void> {
    ::unlinkat(folder, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (auto w = write_all(fd.get(), content.data(), content.size(), "write file: "); !w) return give_up(w.error());
  if (flush && ::fsync(fd.get()) != 0) return give_up(Error("write file: " + os_text(errno)));
  // Without the flush, the file's write-back may still be started now, so that the one flush at
  // the end of an export finds little left to write. This only queues the write; a failure of it
  // shows up at that flush.
  if (!flush && start_writeback) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // A failed close can be the first report of a failed write (on network file systems).
  if (::close(fd.release()) != 0 && errno != EINTR) return give_up(Error("write file: " + os_text(errno)));
  return ok();
}

// Puts the written temporary file `tmp` in place as `name`; removes it when that fails.
Result<void> rename_in(int folder, const std::string& tmp, const std::string& name) {
  if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder, tmp.c_str(), 0);
    return fail("write file: " + os_text(err));
  }
  return ok();
}

// Writes `content` as `name` inside the open folder: a new file under a temporary name, renamed
// over the old one, so that the write never goes through a link that stands under the name and
// a reader never sees half a file. With `flush`, the file reaches the disk before the rename.
Result<void> write_in(int folder, const std::string& name, std::string_view content, bool flush) {
  const std::string tmp = temp_name(name);
  if (auto w = write_temp(folder, tmp, content, flush); !w) return w;
  return rename_in(folder, tmp, name);
}

// The confinement rule for one file of a write: its plain parts, at least one.
Result<std::vector<std::string>> file_parts(std::string_view relative) {
  VELBRIN_TRY(parts, plain_parts(relative));
  // An empty relative path names the target folder itself, which is no file to write.
  if (parts->empty()) return fail("write file: " + os_text(EISDIR));
  return std::move(*parts);
}

}  // namespace

Result<void> export_trail_folder_write(std::string_view target_dir, std::string_view relative_path,
                                       std::string_view content) {
  const fs::path target{std::string(target_dir)};
  VELBRIN_TRY(parts, file_parts(relative_path));
  VELBRIN_TRY(parent, open_parent(target, *parts, "create parent: "));
  return write_in(parent->folder.get(), parent->name, content, true);
}

namespace {

// A written file of a batch: the folder that holds it and its name there.
struct Written {
  std::shared_ptr<Fd> folder;
  std::string folder_path;  // relative to the target ("" for the target itself)
  std::string name;
};

// Runs after every file of a batch reached its temporary file and before the first is renamed
// into place, with those temporary files; a failure of it is the batch's answer once the files
// are in place.
using BeforeRename = std::function<Result<void>(const std::vector<Written>& temps)>;

// The batched write without its final flush; with `written`, the files put in place are listed
// there (whoever flushes them then starts their write-back: the writing threads do not).
Result<void> write_files(std::string_view target_dir, std::span<const TextFile> files, std::vector<Written>* written,
                         const BeforeRename& before_rename = nullptr) {
  const fs::path target{std::string(target_dir)};
  // A file of the batch as it is written: the open folder that holds it, its own name and the
  // temporary name its bytes go to first.
  struct Planned {
    std::map<std::string, std::shared_ptr<Fd>, std::less<>>::const_iterator folder;
    std::string name;
    std::string tmp;
  };
  // The folders already reached in this batch, by their relative path: each one is walked and
  // checked once, then every file in it is written through the same open descriptor.
  std::map<std::string, std::shared_ptr<Fd>, std::less<>> folders;
  std::vector<Planned> plan;
  plan.reserve(files.size());
  // 1. In order: each path's confinement rule and folders, up to the first that is refused.
  std::optional<Error> refused;
  for (const auto& f : files) {
    auto one = [&]() -> Result<void> {
      VELBRIN_TRY(parts, file_parts(f.path));
      std::string dir;
      for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        if (i > 0) dir += '/';
        dir += (*parts)[i];
      }
      auto it = folders.find(dir);
      if (it == folders.end()) {
        const std::vector<std::string> walk(parts->begin(), parts->end() - 1);
        VELBRIN_TRY(folder, open_folder(target, walk, "create parent: "));
        it = folders.emplace(dir, std::make_shared<Fd>(std::move(*folder))).first;
      }
      std::string name = std::move(parts->back());
      std::string tmp = temp_name(name);
      plan.push_back({it, std::move(name), std::move(tmp)});
      return ok();
    };
    if (auto r = one(); !r) {
      refused = Error(std::string(f.path) + ": " + r.error().message);
      break;
    }
  }
  // 2. The bytes of every file reach their temporary files on a few threads at once; no file
  // after the first failing one is started.
  std::vector<std::optional<Error>> failed(plan.size());
  for_each_until_failure(plan.size(), kWriteThreads, [&](std::size_t i) {
    if (auto w = write_temp(plan[i].folder->second->get(), plan[i].tmp, files[i].content, false, written == nullptr); !w) {
      failed[i] = w.error();
      return false;
    }
    return true;
  });
  Result<void> hooked = ok();
  if (before_rename) {
    std::vector<Written> temps;
    for (std::size_t i = 0; i < plan.size() && !failed[i]; ++i) {
      temps.push_back({plan[i].folder->second, plan[i].folder->first, plan[i].tmp});
    }
    hooked = before_rename(temps);
  }
  // 3. In order, each file is renamed into place: the files before a failing one stand written,
  // and none after it appears (their temporary files are removed).
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const int folder = plan[i].folder->second->get();
    Result<void> r = failed[i] ? Result<void>(fail(std::move(*failed[i]))) : rename_in(folder, plan[i].tmp, plan[i].name);
    if (!r) {
      for (std::size_t j = i + 1; j < plan.size(); ++j) {
        if (!failed[j]) ::unlinkat(plan[j].folder->second->get(), plan[j].tmp.c_str(), 0);
      }
      return fail(std::string(files[i].path) + ": " + r.error().message);
    }
    if (written) written->push_back({plan[i].folder->second, plan[i].folder->first, std::move(plan[i].name)});
  }
  if (refused) return fail(std::move(*refused));
  return hooked;
}

// Whether the file system of the open folder keeps one ordered journal for all its metadata (ext4,
// XFS): there, a commit forced by one flush also commits every metadata change made before it.
// The type is read from the mount table: ext2 and ext3 share ext4's magic number, and ext2 keeps
// no journal at all.
bool ordered_journal(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  for (std::string line; std::getline(mounts, line);) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    std::istringstream fields(line);
    std::string id, parent, dev;
    if (!(fields >> id >> parent >> dev) || dev != device) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    return type == "ext4" || type == "xfs";
  }
  return false;
}

// The files an export wrote, to be flushed to the disk by its last batch, and the folders that
// hold them. A thread of its own starts the write-back of each file as it is handed over and waits
// for it, while the export goes on writing; the last batch then finds little left to wait for.
class Flusher {
 public:
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // An export that goes unfinished: the thread stops after the files it holds.
  ~Flusher() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
    }
    stop_background();
  }

  void add(const Written& w) {
    {
      std::lock_guard lock(mu_);
      folders_.try_emplace(w.folder_path, w.folder);
      files_.push_back({w.folder, w.name});
      queue_.push_back({w.folder, w.name});
      if (!background_.joinable() && !stopping_) background_ = std::thread([this] { run_background(); });
    }
    cv_.notify_one();
  }

  // Flushes everything handed over and the last batch's temporary files `last` (which are renamed
  // into place after this answers; then flush_folders() finishes). Only these files are written
  // out, never the rest of the file system. On a file system with an ordered journal the files'
  // data is written and waited for (most of it already by the thread, as the files came), without
  // a journal commit and a disk cache flush for each file; the one commit of flush_folders(),
  // forced after the last renames, then carries every file's size and name with it. Elsewhere
  // each file is flushed on its own here.
  Result<void> flush_files(const std::vector<Written>& last, int target) {
    // (Without a file renamed after the wait, no later commit is sure to carry the sizes.)
    const bool ordered = !last.empty() && ordered_journal(target);
    stop_background();
    std::vector<Item> files;
    {
      std::lock_guard lock(mu_);
      if (ordered) {
        files.swap(queue_);  // nothing is left there once the thread is done, unless it failed
        files_.clear();
      } else {
        files.swap(files_);
        queue_.clear();
      }
      for (const auto& w : last) {
        folders_.try_emplace(w.folder_path, w.folder);
        files.push_back({w.folder, w.name});
      }
      if (background_error_ != 0) return fail("sync export folder: " + os_text(background_error_));
    }
    return flush_all(files, ordered ? Way::data : Way::file);
  }

  // The folders that hold the export's files, the target among them, on the disk.
  Result<void> flush_folders(std::shared_ptr<Fd> target) {
    std::vector<Item> folders{{std::move(target), std::string()}};
    {
      std::lock_guard lock(mu_);
      for (auto& [path, folder] : folders_) folders.push_back({folder, std::string()});
      folders_.clear();
    }
    return flush_all(folders, Way::file);
  }

 private:
  struct Item {
    std::shared_ptr<Fd> folder;
    std::string name;  // empty: the folder itself
  };
  enum class Way { data, file };
  // The thread takes at most this many files at a time: it holds each one open from the start of
  // its write-back until the wait for it.
  static constexpr std::size_t kChunk = 128;

  // Lets the thread finish the files handed over so far, and waits for it.
  void stop_background() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (background_.joinable()) background_.join();
  }

  // The thread: for a chunk of the files handed over, first every file's write-back is started,
  // then each one's is waited for, so that the disk gets the whole chunk at once. Only the data is
  // waited for: the commit that makes the files whole comes at the export's end.
  void run_background() {
    for (;;) {
      std::vector<Item> chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || background_error_ != 0) return;
        const std::size_t n = std::min(kChunk, queue_.size());
        chunk.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      int err = 0;
      std::vector<Fd> open;
      open.reserve(chunk.size());
      for (const auto& item : chunk) {
        Fd fd(::openat(item.folder->get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
          err = errno;
          break;
        }
        if (::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
          err = errno;
          break;
        }
        open.push_back(std::move(fd));
      }
      for (const auto& fd : open) {
        if (err != 0) break;
        if (::sync_file_range(fd.get(), 0, 0, kWriteAndWait) != 0) err = errno;
      }
      if (err != 0) {
        std::lock_guard lock(mu_);
        background_error_ = err;
        return;
      }
    }
  }

  static constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

  static Result<void> flush_all(const std::vector<Item>& items, Way way) {
    std::atomic<int> first_error{0};
    for_each_until_failure(items.size(), kFlushThreads, [&](std::size_t i) {
      if (const int err = flush(items[i], way); err != 0) {
        int none = 0;
        first_error.compare_exchange_strong(none, err);
        return false;
      }
      return true;
    });
    if (const int err = first_error.load(); err != 0) return fail("sync export folder: " + os_text(err));
    return ok();
  }

  // 0, or the error of the flush.
  static int flush(const Item& item, Way way) {
    if (item.name.empty()) return ::fsync(item.folder->get()) == 0 ? 0 : errno;
    Fd fd(::openat(item.folder->get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno;
    if (way == Way::data) return ::sync_file_range(fd.get(), 0, 0, kWriteAndWait) == 0 ? 0 : errno;
    return ::fdatasync(fd.get()) == 0 ? 0 : errno;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> files_;  // every file handed over (flushed again where there is no ordered journal)
  std::vector<Item> queue_;  // the files the thread has still to take
  std::map<std::string, std::shared_ptr<Fd>> folders_;
  bool stopping_ = false;
  int background_error_ = 0;
  std::thread background_;
};

// One ordered export: which batch writes next, whether one failed, and the flush of what it wrote.
struct ExportRun {
  std::uint64_t started = 0;
  std::int64_t next = 0;
  bool failed = false;
  Flusher flusher;
};

// The ordered exports under way, by their ids. Only a few are kept: one that is never finished
// (the page went away) gives way to newer ones.
constexpr std::size_t kKeptRuns = 4;
std::mutex runs_mu;
std::condition_variable runs_cv;
std::map<std::string, std::shared_ptr<ExportRun>, std::less<>> runs;
std::uint64_t runs_started = 0;

std::shared_ptr<ExportRun> find_run(std::string_view id) {
  std::lock_guard lock(runs_mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}

}  // namespace

Result<void> export_trail_folder_write_batch(std::string_view target_dir, std::span<const TextFile> files,
                                             bool sync) {
  if (auto r = write_files(target_dir, files, nullptr); !r) return r;
  if (sync) return sync_export_folder(target_dir);
  return ok();
}

Result<void> export_trail_folder_write_batch(std::string_view target_dir, std::span<const TextFile> files,
                                             bool sync, const BatchOrder& order) {
  std::shared_ptr<ExportRun> run;
  // The unfinished exports given up for this one, let go once the lock is (their flushing stops).
  std::vector<std::shared_ptr<ExportRun>> given_up;
  {
    std::unique_lock lock(runs_mu);
    if (order.seq == 0) {
      run = std::make_shared<ExportRun>();
      run->started = ++runs_started;
      if (auto same = runs.find(order.export_id); same != runs.end()) given_up.push_back(same->second);
      runs[order.export_id] = run;
      runs_cv.notify_all();
      while (runs.size() > kKeptRuns) {
        auto oldest = std::min_element(runs.begin(), runs.end(),
                                       [](const auto& a, const auto& b) { return a.second->started < b.second->started; });
        given_up.push_back(oldest->second);
        runs.erase(oldest);
      }
    } else {
      // Batch 0 is sent first but may reach this point after a later one.
      if (!runs_cv.wait_for(lock, kStartWait, [&] { return runs.contains(order.export_id); })) {
        return fail(std::string(kBatchOutOfOrder));
      }
      run = runs.find(order.export_id)->second;
    }
    if (!runs_cv.wait_for(lock, kBatchWait, [&] { return run->failed || run->next >= order.seq; })) {
      run->failed = true;
      runs_cv.notify_all();
      return fail(std::string(kBatchOutOfOrder));
    }
    if (run->failed || run->next != order.seq) {
      run->failed = true;
      runs_cv.notify_all();
      return fail(std::string(kEarlierBatchFailed));
    }
  }
  // The last batch: everything of the export on the disk before it answers, its own files
  // renamed into place only once all the others' bytes are there.
  std::shared_ptr<Fd> root;
  BeforeRename flush_before_rename;
  if (sync) {
    Fd opened(::open(std::string(target_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = errno;
    root = std::make_shared<Fd>(std::move(opened));
    if (!*root) {
      flush_before_rename = [err](const std::vector<Written>&) -> Result<void> { return fail("sync export folder: " + os_text(err)); };
    } else {
      flush_before_rename = [&](const std::vector<Written>& temps) { return run->flusher.flush_files(temps, root->get()); };
    }
  }
  std::vector<Written> written;
  Result<void> r = write_files(target_dir, files, &written, flush_before_rename);
  if (!sync) {
    for (const auto& w : written) run->flusher.add(w);
  }
  {
    std::lock_guard lock(runs_mu);
    if (!r) run->failed = true;
    run->next = order.seq + 1;
  }
  runs_cv.notify_all();
  if (!sync) return r;
  if (r) r = run->flusher.flush_folders(root);
  {
    std::lock_guard lock(runs_mu);
    auto it = runs.find(order.export_id);
    if (it != runs.end() && it->second == run) runs.erase(it);
  }
  return r;
}

Result<void> sync_export_folder(std::string_view target_dir) {
  // One flush of the whole file system that holds the target: every file and folder written by
  // the export reaches the disk together, instead of one flush per file. Writeback errors of any
  // earlier write show up here.
  Fd dir(::open(std::string(target_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("sync export folder: " + os_text(errno));
  if (::syncfs(dir.get()) != 0) return fail("sync export folder: " + os_text(errno));
  return ok();
}

namespace {

// Whether the two open files hold the same bytes (both read from their start).
bool same_bytes(int a, int b) {
  std::vector<char> xs(64 * 1024), ys(64 * 1024);
  char* x = xs.data();
  char* y = ys.data();
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(a, x, xs.size(), at);
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::pread(b, y + got, static_cast<std::size_t>(n) - got, at + static_cast<off_t>(got));
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
    if (n == 0) {
      char one;
      return ::pread(b, &one, 1, at) == 0;
    }
    at += n;
  }
}

}  // namespace

namespace {

// The first half of copy_into: the opened source's bytes in a new temporary file beside `name`;
// the temporary file's name.
Result<std::string> copy_to_temp(int folder, const std::string& name, const Fd& src) {
  std::string tmp = temp_name(name);
  Fd dst(::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return fail("copy image: " + os_text(errno));
  auto give_up = [&](Error e) -> Result<std::string> {
    ::unlinkat(folder, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  // The source was opened non-blocking for the check; reads of a regular file never block anyway.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(Error("copy image: " + os_text(errno)));
    }
    if (auto w = write_all(dst.get(), buf, static_cast<std::size_t>(n), "copy image: "); !w) return give_up(w.error());
  }
  return tmp;
}

// The second half: the temporary copy `tmp` renamed over `name`, unless the old file holds the
// same bytes or is no plain file (false then, and the copy is removed).
Result<bool> place_copy(int folder, const std::string& tmp, const std::string& name) {
  auto give_up = [&](Error e) -> Result<bool> {
    ::unlinkat(folder, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  Fd old(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (old) {
    Fd dst(::openat(folder, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) return give_up(Error("copy image: " + os_text(errno)));
    struct stat st {};
    if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) || same_bytes(dst.get(), old.get())) {
      ::unlinkat(folder, tmp.c_str(), 0);
      return false;
    }
  }
  if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
    return give_up(Error("copy image: " + os_text(errno)));
  }
  return true;
}

// Copies the opened source into the open folder as `name`: to a temporary name first, renamed
// over the old file only when that holds other bytes, so that an export over an earlier one
// replaces stale images and keeps unchanged ones. False when the old file is kept.
Result<bool> copy_into(int folder, const std::string& name, const Fd& src) {
  VELBRIN_TRY(tmp, copy_to_temp(folder, name, src));
  return place_copy(folder, *tmp, name);
}

Result<bool> copy_image(std::string_view target_dir, std::string_view src_path, std::string_view dest_filename,
                        const SourceRoots& roots) {
  const fs::path target{std::string(target_dir)};
  const std::string relative = "images/" + std::string(dest_filename);
  VELBRIN_TRY(resolved, resolve_relative_path(target, relative));
  std::error_code ec;
  // Something other than a plain file under the name (a folder, a link) is left alone.
  const auto existing = fs::symlink_status(*resolved, ec);
  if (fs::exists(existing) && !fs::is_regular_file(existing)) return false;
  Fd src = open_confined_source(src_path, roots);
  if (!src) return false;
  VELBRIN_TRY(parent, open_parent(target, *plain_parts(relative), "create dest parent: "));
  return copy_into(parent->folder.get(), parent->name, src);
}

// A destination name that is one plain file name (no folder on the way, no "." or "..").
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<bool> export_trail_folder_copy_image(std::string_view target_dir, std::string_view src_path,
                                            std::string_view dest_filename, const fs::path& data_dir) {
  return copy_image(target_dir, src_path, dest_filename, source_roots(data_dir));
}

namespace {

// The batched copy; with `copied_files`, every image copied is listed there.
ImageCopyReport copy_images(std::string_view target_dir, std::span<const ImageCopy> images, const BlobSource& blob_source,
                            const fs::path& data_dir, std::vector<Written>* copied_files) {
  ImageCopyReport report;
  std::vector<std::pair<std::string, const ImageCopy*>> sources;
  sources.reserve(images.size());
  for (const auto& img : images) {
    std::optional<std::string> src;
    if (img.src_path) {
      src = *img.src_path;
    } else if (img.blob_hash && blob_source) {
      src = blob_source(*img.blob_hash);
    }
    if (src && !src->empty()) sources.emplace_back(std::move(*src), &img);
  }
  report.resolved = static_cast<std::int64_t>(sources.size());
  if (sources.empty()) return report;
  // The data folder's roots are resolved once, and the target's "images" folder is walked and
  // checked once for the batch (as a batched write checks its folders); each image with a plain
  // file name is then copied through that one open folder. Any other name takes the whole walk.
  const SourceRoots roots = source_roots(data_dir);
  const fs::path target{std::string(target_dir)};
  std::shared_ptr<Fd> images_dir;
  if (auto dir = open_folder(target, {std::string("images")}, "create dest parent: ")) {
    images_dir = std::make_shared<Fd>(std::move(*dir));
  }
  // 1. The bytes of every image with a plain name reach a temporary file on a few threads at
  // once; none after the first failing one is started.
  struct Copy {
    bool plain = false;
    std::optional<Result<std::string>> temp;  // none: nothing to copy (no source, not a plain file)
  };
  std::vector<Copy> copies(sources.size());
  for_each_until_failure(sources.size(), kWriteThreads, [&](std::size_t i) {
    const auto& [src, img] = sources[i];
    Copy& c = copies[i];
    c.plain = images_dir && plain_file_name(img->dest_filename);
    if (!c.plain) return true;
    // Something other than a plain file under the name (a folder, a link) is left alone.
    struct stat st {};
    if (::fstatat(images_dir->get(), img->dest_filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return true;
    }
    const Fd from = open_confined_source(src, roots);
    if (!from) return true;
    c.temp = copy_to_temp(images_dir->get(), img->dest_filename, from);
    return bool(*c.temp);
  });
  // 2. In order, each copy is put in place (any other name takes the whole walk here); the first
  // failure ends the copies, and the temporary files after it are removed.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& [src, img] = sources[i];
    Copy& c = copies[i];
    Result<bool> copied = false;
    if (!c.plain) {
      copied = copy_image(target_dir, src, img->dest_filename, roots);
    } else if (c.temp) {
      copied = *c.temp ? place_copy(images_dir->get(), **c.temp, img->dest_filename) : Result<bool>(fail(c.temp->error()));
    }
    if (!copied) {
      report.error = copied.error().message;
      for (std::size_t j = i + 1; j < sources.size(); ++j) {
        if (copies[j].temp && *copies[j].temp) ::unlinkat(images_dir->get(), copies[j].temp->value().c_str(), 0);
      }
      break;
    }
    if (!*copied) continue;
    ++report.copied;
    if (!copied_files) continue;
    if (c.plain) {
      copied_files->push_back({images_dir, "images", img->dest_filename});
    } else if (auto parts = plain_parts("images/" + img->dest_filename)) {
      // The folder the whole walk reached, for the flush.
      if (auto parent = open_parent(target, *parts, "create dest parent: ")) {
        std::string where = "images/" + img->dest_filename;
        where.erase(where.rfind('/'));
        copied_files->push_back({std::make_shared<Fd>(std::move(parent->folder)), where, parent->name});
      }
    }
  }
  return report;
}

}  // namespace

ImageCopyReport export_trail_folder_copy_images(std::string_view target_dir, std::span<const ImageCopy> images,
                                                const BlobSource& blob_source, const fs::path& data_dir) {
  return copy_images(target_dir, images, blob_source, data_dir, nullptr);
}

ImageCopyReport export_trail_folder_copy_images(std::string_view target_dir, std::span<const ImageCopy> images,
                                                const BlobSource& blob_source, const fs::path& data_dir,
                                                const std::string& export_id) {
  const std::shared_ptr<ExportRun> run = find_run(export_id);
  if (!run) return copy_images(target_dir, images, blob_source, data_dir, nullptr);
  std::vector<Written> copied;
  ImageCopyReport report = copy_images(target_dir, images, blob_source, data_dir, &copied);
  for (const auto& w : copied) run->flusher.add(w);
  return report;
}

}  // namespace velbrin::trail_export
