// The durable write under faults. A FileOps in the manner of a fault-injecting environment wraps
// the real calls on a real folder and keeps what the disk is sure to hold: the size of each file
// as of its last flush, and the creations and renames since the folder's last flush. At the chosen
// call it either fails (EIO) or "crashes": that call and every later one do nothing, and then all
// that was not flushed is dropped (files cut back to their flushed size, new names removed,
// renames kept or undone, both being what a disk may do). Whatever happens, the target holds its
// old bytes or the new ones, and once the write has answered success, the new ones.
#include "files/atomic_file.h"
#include "files/private_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velbrin::files {
namespace {

namespace fs = std::filesystem;

enum class Fault { None, Fail, Crash };

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FaultyFileOps final : public FileOps {
 public:
  FaultyFileOps(std::optional<Step> at, Fault fault) : at_(at), fault_(fault) {}

  int create(const fs::path& path, unsigned mode, bool exact_mode, int& fd) override {
    if (trips(Step::Create)) return EIO;
    if (int err = real_.create(path, mode, exact_mode, fd)) return err;
    open_[fd] = path;
    flushed_[path] = 0;
    new_names_.insert(path);
    return 0;
  }

  int write(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) override {
    written = 0;
    const bool was_dead = dead_;
    if (trips(Step::Write)) {
      // A crash in the middle of a write leaves part of it in the page cache.
      if (!was_dead && dead_) (void)real_.write(fd, bytes.first(bytes.size() / 2), written);
      written = 0;
      return EIO;
    }
    return real_.write(fd, bytes, written);
  }

  int sync(int fd) override {
    if (trips(Step::SyncFile)) return EIO;
    if (int err = real_.sync(fd)) return err;
    flushed_[open_.at(fd)] = fs::file_size(open_.at(fd));
    return 0;
  }

  int close(int fd) override {
    if (trips(Step::Close)) {
      if (!dead_) {  // a failed close(2) still releases the descriptor
        open_.erase(fd);
        (void)real_.close(fd);
      }
      return EIO;
    }
    open_.erase(fd);
    return real_.close(fd);
  }

  int sync_path(const fs::path& path) override { return dead_ ? EIO : real_.sync_path(path); }

  int rename(const fs::path& from, const fs::path& to) override {
    if (trips(Step::Rename)) return EIO;
    const auto replaced = read_file(to);
    if (int err = real_.rename(from, to)) return err;
    if (auto it = flushed_.find(from); it != flushed_.end()) {
      flushed_[to] = it->second;
      flushed_.erase(it);
    }
    renames_.push_back({from, to, replaced});
    return 0;
  }

  int sync_folder(const fs::path& dir) override {
    if (trips(Step::SyncFolder)) return EIO;
    if (int err = real_.sync_folder(dir)) return err;
    renames_.clear();
    new_names_.clear();
    return 0;
  }

  int remove(const fs::path& path) override {
    if (dead_) return EIO;
    flushed_.erase(path);
    new_names_.erase(path);
    return real_.remove(path);
  }

  // What the disk holds after the machine stops now.
  void crash(bool renames_survive) {
    dead_ = true;
    for (const auto& [fd, path] : open_) (void)real_.close(fd);
    open_.clear();
    std::error_code ec;
    for (const auto& [path, size] : flushed_) {
      if (fs::exists(path, ec)) fs::resize_file(path, size, ec);
    }
    if (!renames_survive) {
      for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
        fs::rename(it->to, it->from, ec);
        if (it->replaced) std::ofstream(it->to, std::ios::binary | std::ios::trunc) << *it->replaced;
      }
    }
    for (const auto& path : new_names_) fs::remove(path, ec);
  }

 private:
  struct Rename {
    fs::path from, to;
    std::optional<std::string> replaced;
  };

  bool trips(Step step) {
    if (dead_) return true;
    if (fault_ == Fault::None || !at_ || *at_ != step) return false;
    if (fault_ == Fault::Crash) dead_ = true;
    return true;
  }

  FileOps& real_ = real_file_ops();
  std::optional<Step> at_;
  Fault fault_;
  bool dead_ = false;
  std::map<int, fs::path> open_;
  std::map<fs::path, std::uintmax_t> flushed_;
  std::set<fs::path> new_names_;
  std::vector<Rename> renames_;
};

struct TempFolder {
  fs::path dir;
  TempFolder() {
    char tmpl[] = "/tmp/velbrin_files_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

enum class Holds { Old, New };

struct Case {
  std::optional<Step> at;  // absent: the fault comes after the write has answered
  Holds on_fail;
  Holds on_crash_renames_kept;
  Holds on_crash_renames_lost;
};

// Before the rename nothing may reach the target; after it, only the folder's flush makes the new
// name certain; after success the new bytes must be there whatever the disk dropped.
constexpr Case kCases[] = {
    {Step::Create, Holds::Old, Holds::Old, Holds::Old},
    {Step::Write, Holds::Old, Holds::Old, Holds::Old},
    {Step::SyncFile, Holds::Old, Holds::Old, Holds::Old},
    {Step::Close, Holds::Old, Holds::Old, Holds::Old},
    {Step::Rename, Holds::Old, Holds::Old, Holds::Old},
    {Step::SyncFolder, Holds::New, Holds::New, Holds::Old},
    {std::nullopt, Holds::New, Holds::New, Holds::New},
};

TEST(AtomicFile, TargetHoldsOldOrNewBytesWhateverCallFailsOrCrashes) {
  const std::string fresh(10000, 'n');
  for (const Case& c : kCases) {
    for (const bool had_old : {true, false}) {
      for (const Fault fault : {Fault::Fail, Fault::Crash}) {
        for (const bool renames_survive : {true, false}) {
          if (fault == Fault::Fail && !renames_survive) continue;
          const int step = c.at ? static_cast<int>(*c.at) : -1;
          SCOPED_TRACE("step " + std::to_string(step) + (had_old ? " over old" : " new file") +
                       (fault == Fault::Fail ? " fails" : renames_survive ? " crash, renames kept" : " crash, renames lost"));
          TempFolder t;
          const fs::path target = t.dir / "state.json";
          const std::string old(7000, 'o');
          if (had_old) std::ofstream(target, std::ios::binary) << old;

          FaultyFileOps ops(c.at, c.at ? fault : Fault::None);
          auto w = write_file_atomically(target, fresh, {}, ops);
          EXPECT_EQ(w.has_value(), !c.at);
          if (!w && c.at) {
            EXPECT_EQ(w.error().step, *c.at);
          }
          if (fault == Fault::Crash) ops.crash(renames_survive);

          const Holds want = fault == Fault::Fail ? c.on_fail
                             : renames_survive    ? c.on_crash_renames_kept
                                                  : c.on_crash_renames_lost;
          const auto now = read_file(target);
          if (want == Holds::New) {
            EXPECT_EQ(now, fresh);
          } else if (had_old) {
            EXPECT_EQ(now, old);
          } else {
            EXPECT_EQ(now, std::nullopt);
          }
          // A failure cleans up after itself; so does a crash once unflushed names are dropped.
          const std::vector<std::string> left = now ? std::vector<std::string>{"state.json"} : std::vector<std::string>{};
          EXPECT_EQ(t.names(), left);
        }
      }
    }
  }
}

TEST(AtomicFile, ModesAndErrorsOfTheRealCalls) {
  TempFolder t;
  const mode_t before = ::umask(0077);
  ASSERT_TRUE(write_file_atomically(t.dir / "plain", "a"));
  ASSERT_TRUE(write_file_atomically(t.dir / "key", "k", {.mode = 0640, .exact_mode = true}));
  ::umask(before);
  EXPECT_EQ(fs::status(t.dir / "plain").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(t.dir / "key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  auto missing = write_file_atomically(t.dir / "no" / "such", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, Step::Create);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().os_text(), "No such file or directory");
  EXPECT_FALSE(sync_file(t.dir / "absent"));
  EXPECT_TRUE(sync_file(t.dir / "key"));
  EXPECT_TRUE(sync_parent_folder(t.dir / "key"));
}

}  // namespace
}  // namespace velbrin::files

namespace velbrin::files {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What holds the writing is owner-only whatever umask the program was started with, also where an
// earlier version left a folder or a file open to others.
TEST(PrivateModes, OwnerOnlyWhateverTheUmask) {
  for (const mode_t umask_value : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(umask_value));
    TempFolder t;
    const mode_t before = ::umask(umask_value);
    ASSERT_TRUE(write_file_atomically(t.dir / "state.json", "{}"));
    ASSERT_TRUE(make_private_dirs(t.dir / "new" / "deeper"));
    fs::create_directory(t.dir / "old");
    fs::permissions(t.dir / "old", fs::perms(0755));
    ASSERT_TRUE(make_private_dirs(t.dir / "old"));
    fs::create_directory(t.dir / "chosen");
    fs::permissions(t.dir / "chosen", fs::perms(0755));
    ASSERT_TRUE(make_private_dirs(t.dir / "chosen", ExistingFolder::Keep));
    ASSERT_TRUE(make_private_dirs(t.dir / "chosen" / "made", ExistingFolder::Keep));
    std::ofstream(t.dir / "old.db") << "x";
    fs::permissions(t.dir / "old.db", fs::perms(0644));
    ASSERT_TRUE(make_file_private(t.dir / "old.db"));
    ASSERT_TRUE(make_file_private(t.dir / "absent"));
    fs::create_symlink(t.dir / "old.db", t.dir / "link");
    EXPECT_FALSE(make_file_private(t.dir / "link"));  // never through a link
    ::umask(before);

    EXPECT_EQ(mode_of(t.dir / "state.json"), 0600u);
    EXPECT_EQ(mode_of(t.dir / "new"), 0700u);
    EXPECT_EQ(mode_of(t.dir / "new" / "deeper"), 0700u);
    EXPECT_EQ(mode_of(t.dir / "old"), 0700u);
    EXPECT_EQ(mode_of(t.dir / "chosen"), 0755u);  // the user's folder is left as it is
    EXPECT_EQ(mode_of(t.dir / "chosen" / "made"), 0700u);
    EXPECT_EQ(mode_of(t.dir / "old.db"), 0600u);
  }
  TempFolder t;
  std::ofstream(t.dir / "file") << "x";
  auto r = make_private_dirs(t.dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
}

}  // namespace
}  // namespace velbrin::files
