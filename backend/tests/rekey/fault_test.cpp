// Kills a child process with SIGKILL at every step of encrypt, re-key and decrypt, then checks what
// the next launch finds: after the launch repair the database path opens with the old or the new
// key, passes the engine's integrity check and holds every row.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keyed_open.h"
#include "crypto/rekey.h"

namespace velbrin {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 200;
const std::vector<std::string> kSteps = {"exported", "staged-synced", "backed-up", "swapped", "verified", "done"};
const std::string kOld = "old 'key' \\ ünï";
const std::string kNew = "new \"key\" 日記";

struct Child {
  int status = 0;
  std::string err;
};

// Runs the child with the arguments and waits for it; its stderr is collected.
Child run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = VELBRIN_REKEY_CHILD;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, "pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Child c;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) c.err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, &c.status, 0);
  return c;
}

class RekeyFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:", db::OpenMode::Memory);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch("PRAGMA cipher_default_kdf_iter = 1000;"));
    // A SIGKILL never loses what the kernel already holds, so flushes do not change what these
    // cases see; a memory-backed folder keeps them from waiting on the disk.
    std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velbrin_rekey_fault_XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    file_ = dir_ / "lodrane.db";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh database in write-ahead-log mode whose last rows are still only in the log.
  void make_db(const std::optional<std::string>& key) {
    for (const auto& p : {file_, crypto::backup_path(file_), crypto::rekeyed_stage_path(file_),
                          crypto::encrypted_stage_path(file_)})
      fs::remove(p);
    fs::remove(file_.string() + "-wal");
    fs::remove(file_.string() + "-shm");
    {
      auto c = db::Connection::open(file_.string(), db::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE notes (body TEXT); BEGIN;"));
      for (int i = 0; i < kRows; ++i)
        ASSERT_TRUE(c->execute("INSERT INTO notes (body) VALUES (?1)", {"writing " + std::to_string(i)}));
      ASSERT_TRUE(c->execute_batch("COMMIT;"));
    }
    if (key) {
      ASSERT_TRUE(crypto::encrypt_plaintext_database(file_, *key));
    }
    // The last row is left only in the write-ahead log, as a writer that died leaves it: a child
    // process commits it with checkpoints off and exits without closing. The change must carry it.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto c = key ? crypto::open_keyed(file_, *key) : crypto::open_plain(file_);
      bool wrote = c && c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                         "INSERT INTO notes (body) VALUES ('last line');");
      ::_exit(wrote ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::error_code ec;
    ASSERT_GT(fs::file_size(file_.string() + "-wal", ec), 0u);
  }

  // What the next launch sees: after the repair, the file opens with one of the keys and is whole.
  void expect_whole(const std::optional<std::string>& old_key, const std::optional<std::string>& new_key,
                    const std::string& where) {
    SCOPED_TRACE(where);
    (void)crypto::recover_interrupted_change(file_);
    ASSERT_TRUE(fs::exists(file_));
    std::optional<db::Connection> conn;
    for (const auto& k : {old_key, new_key}) {
      auto c = k ? crypto::open_keyed(file_, *k) : crypto::open_plain(file_);
      if (c) {
        conn = std::move(*c);
        break;
      }
    }
    ASSERT_TRUE(conn) << "opens with neither key";
    auto check = conn->query_row("PRAGMA integrity_check", {}, [](const db::Row& r) { return r.text(0); });
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_EQ(*check, "ok");
    auto n = conn->query_row("SELECT count(*) FROM notes", {}, [](const db::Row& r) { return r.integer(0); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, kRows + 1);
  }

  fs::path dir_, file_;
};

struct Mode {
  std::string name;
  std::optional<std::string> old_key, new_key;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class KillAtEveryStep : public RekeyFaultTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(KillAtEveryStep, TheFileStaysWhole) {
  const Mode& m = GetParam();
  for (const auto& step : kSteps) {
    make_db(m.old_key);
    auto c = run_child({m.name, file_.string(), m.old_key.value_or("-"), m.new_key.value_or("-"), step});
    ASSERT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL) << m.name << " " << step << ": " << c.err;
    expect_whole(m.old_key, m.new_key, m.name + " killed after " + step);
  }
  make_db(m.old_key);
  auto c = run_child({m.name, file_.string(), m.old_key.value_or("-"), m.new_key.value_or("-")});
  ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.err;
  expect_whole(m.new_key, m.new_key, m.name + " run to the end");
  EXPECT_FALSE(fs::exists(crypto::backup_path(file_)));
}

INSTANTIATE_TEST_SUITE_P(Changes, KillAtEveryStep,
                         ::testing::Values(Mode{"encrypt", std::nullopt, kNew}, Mode{"rekey", kOld, kNew},
                                           Mode{"decrypt", kOld, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Another process holding the file open (Python's own SQLite here) makes the change refuse and
// leaves the database as it was.
TEST_F(RekeyFaultTest, AConnectionFromAnotherProcessMakesTheChangeRefuse) {
  make_db(std::nullopt);
  const std::string ready = (dir_ / "ready").string();
  const std::string script =
      "import sqlite3,sys,os,time\n"
      "c=sqlite3.connect(sys.argv[1]); c.execute('SELECT count(*) FROM notes').fetchall()\n"
      "open(sys.argv[2],'w').close()\n"
      "sys.stdin.read()\n";
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t py = ::fork();
  if (py == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execlp("python3", "python3", "-c", script.c_str(), file_.c_str(), ready.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // A loaded machine can take many seconds to start Python: wait up to a minute for it.
  for (int i = 0; i < 6000 && !fs::exists(ready); ++i) ::usleep(10'000);
  if (!fs::exists(ready)) {
    ::close(in[1]);
    ::waitpid(py, nullptr, 0);
    FAIL() << "the other process never opened the file";
  }

  auto c = run_child({"encrypt", file_.string(), "-", kNew});
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 1);
  EXPECT_TRUE(c.err.starts_with("failed to set journal mode: ")) << c.err;
  EXPECT_FALSE(crypto::looks_encrypted(file_));
  EXPECT_FALSE(fs::exists(crypto::backup_path(file_)));
  // The log may have been emptied into the file; what it holds is unchanged.
  expect_whole(std::nullopt, std::nullopt, "after the refusal");
  ::close(in[1]);
  int st = 0;
  ::waitpid(py, &st, 0);
}

}  // namespace
}  // namespace velbrin
