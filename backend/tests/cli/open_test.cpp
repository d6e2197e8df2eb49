// How the real velbrin_cli opens a database file: encrypted files made by the store and the
// passphrase read from standard input (a pipe, or a terminal under a pseudo-terminal), files that
// are no database, missing files, the desktop program's key file and credential store (never
// touched), and the default location checked against GLib's own answer.
#include <pty.h>
#include <poll.h>
#include <termios.h>

#include <chrono>

#include <gtest/gtest.h>

#include "crypto/keyed_open.h"
#include "db/migrations.h"
#include "db/open.h"
#include "process.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::cli_test {
namespace {

constexpr const char* kPassphrase = "correct horse";
constexpr const char* kPrompt = "database is encrypted. passphrase: ";

// An encrypted database with the full schema and one page, keyed the way the store keys its file.
void make_encrypted(const fs::path& file, const std::string& passphrase) {
  auto conn = crypto::open_keyed(file, passphrase);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL;"));
  ASSERT_TRUE(db::run_migrations(*conn));
  ASSERT_TRUE(conn->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES "
                            "('p1', '2024-05-01', 1, '2024-05-01T00:00:00+00:00', '2024-05-01T00:00:00+00:00')"));
}

// A file that a newer version of velbrin wrote: every subcommand refuses it, says so, and leaves
// the file as it was and nothing beside it.
TEST(CliOpen, FileOfANewerVersionIsRefusedUntouched) {
  test_fixtures::TempDir dir("velbrin_cli_newer");
  const fs::path db = dir.path() / "lodrane.db";
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  ASSERT_EQ(cli({"--db", db.string(), "status"}).code, 0);
  ASSERT_EQ(sqlite3(db, "PRAGMA user_version = " + std::to_string(db::kMigrationCount + 1) + ";").code, 0);
  const fs::path seed = dir.path() / "seed.json";
  spit(seed, R"({"pages":[{"date":"2024-01-01","content":"a"}]})");
  const std::string before = slurp(db);
  const std::vector<std::vector<std::string>> runs = {
      {"status"},
      {"search", "walk"},
      {"export", "--output", (out / "pages.zip").string()},
      {"backup", "--output", (out / "copy.db").string()},
      {"seed", "--from", seed.string(), "--force"},
  };
  for (auto args : runs) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"--db", db.string()});
    const Outcome r = cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: this file was written by a newer version of velbrin\n");
    EXPECT_EQ(slurp(db), before);
    EXPECT_TRUE(fs::is_empty(out));
  }
  EXPECT_EQ(sqlite3(db, "PRAGMA user_version;").out, std::to_string(db::kMigrationCount + 1) + "\x1e");
}

TEST(CliOpen, PassphraseFromStandardInput) {
  test_fixtures::TempDir dir("velbrin_cli_open");
  const fs::path db = dir.path() / "secret.db";
  make_encrypted(db, kPassphrase);
  const std::string opened = "pages: 1\nwords: ~0\nlast written: 2024-05-01\n";
  const std::string wrong = std::string(kPrompt) + "error: wrong passphrase or corrupt database: file is not a database\n";
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"CR LF line end", std::string(kPassphrase) + "\r\n", 0, opened, kPrompt},
      {"blanks around it", std::string("  ") + kPassphrase + " \t\n", 0, opened, kPrompt},
      {"wrong", "correct horse battery\n", 1, "", wrong},
      {"empty input", "", 1, "", wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = cli({"status", "--db", db.string()}, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The failed opens wrote nothing: the file still opens with its passphrase.
  EXPECT_TRUE(crypto::open_keyed(db, kPassphrase));
}

TEST(CliOpen, FilesThatAreNoDatabaseAndFilesThatAreMissing) {
  test_fixtures::TempDir dir("velbrin_cli_files");
  const fs::path text = dir.path() / "notes.txt";
  spit(text, "just some words, not a database\n");
  const Outcome typed = cli({"status", "--db", text.string()}, "anything\n");
  EXPECT_EQ(typed.code, 1);
  EXPECT_EQ(typed.err, std::string(kPrompt) + "error: wrong passphrase or corrupt database: file is not a database\n");
  EXPECT_EQ(slurp(text), "just some words, not a database\n");

  // A plain database opens without a prompt and without a word on standard error.
  const fs::path plain = dir.path() / "plain.db";
  test_fixtures::open_schema_db(plain);
  const Outcome p = cli({"status", "--db", plain.string()});
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.err, "");

  // A missing file of any name is created at that path with the full schema, nothing beside it.
  const fs::path fresh = dir.path() / "new" / "deeper" / "journal.sqlite";
  const Outcome f = cli({"status", "--db", fresh.string()});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.out, "pages: 0\nwords: ~0\nlast written: (none)\n");
  const Outcome tables = sqlite3(fresh, "SELECT count(*) FROM sqlite_master WHERE name IN ('pages','lines','pages_fts','op_log');");
  EXPECT_EQ(tables.out, "4\x1e");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fresh.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"journal.sqlite"});

  // A parent folder that cannot be made.
  const Outcome bad = cli({"status", "--db", (text / "sub" / "lodrane.db").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("error: failed to create data dir " + (text / "sub").string() + ": ", 0), 0u) << bad.err;
}

TEST(CliOpen, NeverReadsOrWritesTheDesktopKeyFileOrTheCredentialStore) {
  test_fixtures::TempDir dir("velbrin_cli_keyfile");
  const fs::path db = dir.path() / "secret.db";
  make_encrypted(db, kPassphrase);
  const fs::path local = dir.path() / "local";
  const fs::path state = dir.path() / "state";
  fs::create_directories(local / "app.velbrin.Velbrin");
  fs::create_directories(state);
  spit(local / "app.velbrin.Velbrin" / ".dbkey", kPassphrase);  // a valid remembered key

  std::map<std::string, std::string> env = {{"LOCALAPPDATA", local.string()}, {"XDG_STATE_HOME", state.string()},
                                            {"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
  Invocation inv;
  inv.args = {"status", "--db", db.string()};
  inv.env = env;
  inv.cwd = dir.path();
  const Outcome with_key_file = run_program(kCli, inv);
  EXPECT_EQ(with_key_file.code, 1);
  EXPECT_EQ(with_key_file.err.rfind(kPrompt, 0), 0u) << with_key_file.err;

  // No key file anywhere: a successful open and the creation of a new file make none.
  fs::remove_all(local / "app.velbrin.Velbrin");
  inv.input = std::string(kPassphrase) + "\n";
  EXPECT_EQ(run_program(kCli, inv).code, 0);
  inv.args = {"status", "--db", (dir.path() / "fresh.db").string()};
  EXPECT_EQ(run_program(kCli, inv).code, 0);
  EXPECT_TRUE(fs::is_empty(local));
  EXPECT_TRUE(fs::is_empty(state));

  // The program does not even load the credential-store library.
  Invocation readelf;
  readelf.args = {"-d", kCli};
  const Outcome needed = run_program("/usr/bin/readelf", readelf);
  ASSERT_EQ(needed.code, 0);
  EXPECT_EQ(needed.out.find("libsecret"), std::string::npos);
  EXPECT_EQ(needed.out.find("libglib"), std::string::npos);
}

// ---- under a pseudo-terminal ----

class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      alarm(60);
      std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kCli.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool echo_on() const {
    termios t{};
    tcgetattr(master_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Reads what the program writes until `text` has appeared (or 30 s have passed).
  bool wait_for(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return seen_.find(text) != std::string::npos;
        seen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  void type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int wait_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Drain what is left.
    char buf[512];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return status;
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string seen_;
};

TEST(CliOpen, EchoIsOffWhileTypingAndBackAfterCtrlC) {
  test_fixtures::TempDir dir("velbrin_cli_pty");
  const fs::path db = dir.path() / "secret.db";
  make_encrypted(db, kPassphrase);
  {
    Terminal t({"status", "--db", db.string()});
    ASSERT_TRUE(t.echo_on());
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.seen();
    // The prompt is written before the terminal is switched; wait until it is.
    for (int i = 0; i < 100 && t.echo_on(); ++i) usleep(20000);
    EXPECT_FALSE(t.echo_on());
    t.type(std::string(kPassphrase) + "\r");
    const int status = t.wait_status();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << t.seen();
    EXPECT_NE(t.seen().find("pages: 1"), std::string::npos) << t.seen();
    EXPECT_EQ(t.seen().find(kPassphrase), std::string::npos) << "the passphrase was echoed: " << t.seen();
    EXPECT_TRUE(t.echo_on());
  }
  {
    Terminal t({"status", "--db", db.string()});
    ASSERT_TRUE(t.wait_for(kPrompt)) << t.seen();
    for (int i = 0; i < 100 && t.echo_on(); ++i) usleep(20000);
    ASSERT_FALSE(t.echo_on());
    t.type("half typ");
    t.type("\x03");  // Ctrl-C
    const int status = t.wait_status();
    ASSERT_TRUE(WIFSIGNALED(status)) << t.seen();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(t.echo_on());
  }
}

// ---- the default location ----

TEST(CliOpen, DefaultDatabaseIsTheDesktopProgramsFile) {
  test_fixtures::TempDir dir("velbrin_cli_default");
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"only XDG_DATA_HOME", {{"XDG_DATA_HOME", (dir.path() / "xdg").string()}}},
      {"only HOME", {{"HOME", (dir.path() / "home").string()}}},
      {"both", {{"HOME", (dir.path() / "home2").string()}, {"XDG_DATA_HOME", (dir.path() / "xdg2/").string()}}},
      {"XDG_DATA_HOME empty", {{"HOME", (dir.path() / "home3").string()}, {"XDG_DATA_HOME", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation probe;
    probe.env = c.env;
    const Outcome glib = run_program(GLIB_USER_DATA_DIR_PROGRAM, probe);
    ASSERT_EQ(glib.code, 0);
    const fs::path expected = fs::path(glib.out) / "app.velbrin.Velbrin" / "lodrane.db";

    Invocation inv;
    inv.args = {"status"};
    inv.env = c.env;
    inv.cwd = work;
    const Outcome r = run_program(kCli, inv);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(expected)) << expected;
    EXPECT_TRUE(fs::is_empty(work));
    // The desktop program resolves the same file through the same function; a page written there
    // is what the tool reports.
    ASSERT_EQ(sqlite3(expected, "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES "
                                "('d', '2025-01-02', 1, 'x', 'x');").code, 0);
    EXPECT_EQ(run_program(kCli, inv).out, "pages: 1\nwords: ~0\nlast written: 2025-01-02\n");
  }
}

}  // namespace
}  // namespace velbrin::cli_test
