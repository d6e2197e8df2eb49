// A throw-away PostgreSQL cluster for tests and benchmarks: Debian's server binaries, a cluster
// made with initdb in a scratch folder and started with pg_ctl on a free 127.0.0.1 port, stopped
// and removed afterwards. PostgreSQL refuses to run as root (CI runs as root), so when this process
// is root the server runs as an unprivileged user ("postgres" when the package made it, else
// "nobody") that owns the scratch folder. Clients log in as "relay" with a random password handed
// over in PGPASSWORD, as a relay in production gets it.
//
//   auto cluster = PgCluster::start();              // its own cluster
//   PgDatabase db(shared_cluster());                // a fresh database in the cluster every test of
//   RelayProcess relay({"--database", db.url()});   // this process shares, dropped afterwards
//
// One cluster serves a whole ctest run: the fixture program (pg_cluster_main.cpp) starts it before
// the tests that need it and writes where it is to a state file; shared_cluster() attaches to it,
// or starts a cluster of its own when the file is not there (a test run by hand).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

namespace velbrin::relay::testing {

// The server programs of the newest PostgreSQL installed (Debian keeps them per major version).
inline const std::string& pg_bin() {
  static const std::string bin = [] {
    std::string best;
    int best_version = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string v = e.path().filename().string();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(v) > best_version && std::filesystem::exists(e.path() / "bin" / "initdb")) {
        best_version = std::stoi(v);
        best = (e.path() / "bin").string();
      }
    }
    return best;
  }();
  return bin;
}

class PgCluster {
 public:
  ~PgCluster() {
    if (owned_) stop();
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new cluster, started; none (with the reason in `why`) when that failed. A test's cluster
  // skips flushing to disk; a `durable` one (for the benches) flushes as the SQLite relay does:
  // a commit is not waited on, but what is written survives a crash of the server.
  static std::unique_ptr<PgCluster> start(std::string* why = nullptr, bool durable = false) {
    std::unique_ptr<PgCluster> c(new PgCluster());
    c->owned_ = true;
    c->durable_ = durable;
    if (pg_bin().empty()) {
      if (why) *why = "no PostgreSQL server under /usr/lib/postgresql (scripts/bootstrap installs it)";
      return nullptr;
    }
    std::random_device rd;
    c->dir_ = std::filesystem::temp_directory_path() / ("velbrin-pg-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(c->dir_);
    c->password_ = std::to_string(rd()) + std::to_string(rd()) + "x";
    std::ofstream(c->dir_ / "pw") << c->password_ << "\n";
    c->user_ = server_user();
    if (!c->user_.empty()) {
      passwd* pw = getpwnam(c->user_.c_str());
      for (auto& p : std::filesystem::recursive_directory_iterator(c->dir_)) (void)!chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
      (void)!chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid);
    }
    std::string out;
    if (!c->as_server({pg_bin() + "/initdb", "-D", (c->dir_ / "data").string(), "-U", "relay",
                       "--pwfile=" + (c->dir_ / "pw").string(), "--auth-local=trust", "--auth-host=scram-sha-256",
                       "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
                      &out)) {
      if (why) *why = "initdb failed: " + out;
      return nullptr;
    }
    std::filesystem::remove(c->dir_ / "pw");
    for (int attempt = 0; attempt < 5; ++attempt) {
      c->port_ = free_port();
      if (c->start_server(&out)) return c;
    }
    if (why) *why = "pg_ctl start failed: " + out;
    return nullptr;
  }

  // The cluster a state file describes, when it answers.
  static std::unique_ptr<PgCluster> attach(const std::filesystem::path& state) {
    std::ifstream in(state);
    std::unique_ptr<PgCluster> c(new PgCluster());
    std::string dir;
    if (!(in >> dir >> c->port_ >> c->password_)) return nullptr;
    std::getline(in, c->user_);
    if (!c->user_.empty() && c->user_[0] == ' ') c->user_.erase(0, 1);
    c->dir_ = dir;
    if (!c->answers()) return nullptr;
    return c;
  }
  void write_state(const std::filesystem::path& state) const {
    std::filesystem::create_directories(state.parent_path());
    std::ofstream(state) << dir_.string() << " " << port_ << " " << password_ << " " << user_ << "\n";
  }
  // The next owner stops it (the fixture's cleanup).
  void disown() { owned_ = false; }
  void own() { owned_ = true; }

  // Stops the server (fast: sessions are ended) and removes the folder.
  void stop() {
    if (dir_.empty()) return;
    stop_server();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  // The server alone, for a test that takes the database away and brings it back.
  bool stop_server() {
    return as_server({pg_bin() + "/pg_ctl", "-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "30",
                      "stop"},
                     nullptr);
  }
  bool start_server(std::string* out = nullptr) {
    std::string opts = "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" +
                       dir_.string() + " -c max_connections=500" +
                       (durable_ ? " -c synchronous_commit=off -c shared_buffers=256MB"
                                 : " -c fsync=off -c full_page_writes=off -c shared_buffers=64MB");
    return as_server({pg_bin() + "/pg_ctl", "-D", (dir_ / "data").string(), "-l", (dir_ / "log").string(),
                      "-o", opts, "-w", "-t", "60", "start"},
                     out);
  }

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  // A longer connect bound than the relay's own: on a loaded test machine a backend can take
  // more than its 5 s to start.
  std::string url(const std::string& db) const {
    return "postgresql://relay@127.0.0.1:" + std::to_string(port_) + "/" + db + "?connect_timeout=30";
  }
  // Where clients find the password: set in this process, inherited by the relays it starts.
  void export_password() const { setenv("PGPASSWORD", password_.c_str(), 1); }

  // Runs SQL on database `db` as the cluster's superuser; the first value of the first row, or
  // none when the statement failed (the error goes to `error`).
  std::optional<std::string> sql(const std::string& db, const std::string& statement, std::string* error = nullptr) const {
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=relay dbname=" + db +
                           " password=" + password_ + " connect_timeout=30";
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::optional<std::string> out;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, statement.c_str());
      auto st = PQresultStatus(r);
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        out = (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) ? std::string(PQgetvalue(r, 0, 0))
                                                                              : std::string();
      } else if (error) {
        *error = PQresultErrorMessage(r);
      }
      PQclear(r);
    } else if (error) {
      *error = PQerrorMessage(c);
    }
    PQfinish(c);
    return out;
  }
  bool answers() const { return sql("postgres", "SELECT 1").has_value(); }
  std::string log_text() const {
    std::ifstream in(dir_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The server's main process (its sessions are its children); 0 when not running.
  pid_t server_pid() const {
    std::ifstream in(dir_ / "data" / "postmaster.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  PgCluster() = default;

  // The user the server runs as: none when this process is not root.
  static std::string server_user() {
    if (geteuid() != 0) return "";
    return getpwnam("postgres") ? "postgres" : "nobody";
  }

  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  // Runs a server program (as the unprivileged user when this process is root); its output goes
  // to `out`. True when it exited 0.
  bool as_server(std::vector<std::string> args, std::string* out) const {
    if (!user_.empty()) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", user_, "--"});
    auto log = std::filesystem::temp_directory_path() / ("velbrin-pg-cmd-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(std::random_device{}()));
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      // The server must not keep this process's other descriptors (test sockets, pipes) open.
      for (int i = 3; i < 1024; ++i) ::close(i);
      if (chdir(dir_.empty() ? "/" : dir_.c_str()) != 0) (void)!chdir("/");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      *out = ss.str();
    }
    std::error_code ec;
    std::filesystem::remove(log, ec);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  std::string password_;
  std::string user_;
  bool owned_ = false;
  bool durable_ = false;
};

#ifdef VELBRIN_PG_STATE
// The cluster of this ctest run when its fixture started one, else one of this process's own.
inline PgCluster& shared_cluster() {
  static std::unique_ptr<PgCluster> cluster = [] {
    auto c = PgCluster::attach(VELBRIN_PG_STATE);
    std::string why;
    if (!c) c = PgCluster::start(&why);
    if (!c) {
      std::fprintf(stderr, "no PostgreSQL cluster for the tests: %s\n", why.c_str());
      std::abort();
    }
    c->export_password();
    return c;
  }();
  return *cluster;
}
#endif

// A database of its own in a cluster, dropped (with any sessions still on it) when it goes.
class PgDatabase {
 public:
  explicit PgDatabase(const PgCluster& cluster) : cluster_(cluster) {
    std::random_device rd;
    name_ = "t" + std::to_string(rd()) + std::to_string(rd());
    std::string err;
    if (!cluster_.sql("postgres", "CREATE DATABASE " + name_ + " TEMPLATE template0 STRATEGY FILE_COPY", &err))
      std::fprintf(stderr, "CREATE DATABASE failed: %s\n", err.c_str());
  }
  ~PgDatabase() { (void)cluster_.sql("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return cluster_.url(name_); }
  // The first value of a query on this database (test checks); none when it failed.
  std::optional<std::string> sql(const std::string& statement) const { return cluster_.sql(name_, statement); }
  std::int64_t count(const std::string& statement) const {
    auto v = sql(statement);
    return v && !v->empty() ? std::stoll(*v) : -1;
  }

 private:
  const PgCluster& cluster_;
  std::string name_;
};

}  // namespace velbrin::relay::testing
