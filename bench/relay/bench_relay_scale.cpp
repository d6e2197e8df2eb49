// Relay processes sharing one PostgreSQL database (a cluster of the bench's own, started here):
//
// - Throughput: 200 accounts, one device each, upload at once (an entry offered, then its blob,
//   as the upload pass sends them), spread over 1, 2 and 4 relay processes on one database, a
//   fresh database for each run in the same cluster (the same settings for every count). The
//   accounts upload from several processes (8 unless told), a thread per account, so that the
//   load does not come from one program's threads; entries acknowledged (answered with their
//   user_seq, and found in the database afterwards) per second, and the ratios to one process.
//   Relay and uploading processes each run in a session of their own, as separately started
//   services and separate devices do: under autogroup scheduling the processes of one session
//   share one group's CPU weight, so on a busy machine relays started inside the bench's session
//   would all share the bench's one share whatever their number. The counts take turns over
//   several rounds (a shared machine's load drifts), and the ratios are of the medians, printed
//   with the spread of each count.
// - Live wake across processes: device A uploads through process 1 while device B holds a live
//   stream on process 2; the time from sending the blob (the request that stores the entry) to the
//   entry's event on B's stream, beside the same with the stream on process 1.
//
//   bench_relay_scale [--accounts N] [--entries K] [--rounds R] [--workers P] [--clients C] [--wakes W]
//                     [--relay-cpus N]  (defaults 200, 25, 3, 16 workers and connections, 8, 200, 1)
//   --relay-cpus N gives each relay process N CPUs of its own (see g_relay_cpus); 0 lets every
//   process run on any CPU. The default of one CPU per relay stands for relays on machines of their
//   own: on one shared machine, relays that may take any CPU only split what the machine has left,
//   whatever their number. Machines with fewer than 8 CPUs run unpinned.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/fixtures.h"
#include "relay/tests/pg_cluster.h"
#include "sync/signing.h"
#include "sync/wire/live.h"

namespace {

using namespace velbrin;
using namespace velbrin::relay::testing;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench_relay_scale: " << why << "\n";
  std::exit(1);
}

// A relay call run until it is neither throttled nor answered "unavailable" (both say when to try
// again); each retry counted.
std::atomic<int> g_retries{0};
template <typename Call>
auto retrying(Call call) {
  for (;;) {
    auto r = call();
    if (r) return r;
    auto* t = std::get_if<wire::wire_error::Throttled>(&r.error());
    if (!t) return r;
    ++g_retries;
    std::this_thread::sleep_for(std::chrono::seconds(t->retry_after.value_or(1)));
  }
}

// A live stream read by a thread of its own: the moment each entry's event arrived.
class Stream {
 public:
  Stream(const std::string& url, const keys::DeviceKeys& d, const std::string& uid) {
    std::string full = wire::live::stream_url(url, d, uid, sync::signing::timestamp_now(), sync::signing::new_nonce());
    std::string target = full.substr(full.find('/', full.find("://") + 3));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      die("live stream did not open");
    reader_ = std::jthread([this](std::stop_token st) { read(st); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_; })) die("live stream not connected");
  }
  ~Stream() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  // When the event for entry `seq` arrived; none within 10 s.
  std::optional<Clock::time_point> arrival(std::int64_t seq) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.contains(seq); })) return std::nullopt;
    return seen_[seq];
  }

 private:
  void read(const std::stop_token& st) {
    const std::string marker = "event: op\ndata: {\"user_seq\":";
    std::string text;
    char buf[4096];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      text.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      if (text.find(": connected") != std::string::npos) connected_ = true;
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        auto end = text.find('}', at);
        if (end == std::string::npos) break;
        seen_.emplace(std::stoll(text.substr(at + marker.size(), end - at - marker.size())), now);
        text.erase(0, end + 1);
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::map<std::int64_t, Clock::time_point> seen_;
  std::jthread reader_;
};

// CPU milliseconds a process has used, with those of its children that have ended.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 17 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);  // utime, stime, cutime, cstime
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Workers and database connections of each relay process.
int g_workers = 16;
// Processes the uploading accounts are spread over.
int g_clients = 8;
// When not 0, the CPUs each relay process may run on, a set of its own (relay i on CPUs
// [i * n, (i + 1) * n)), with the database and the uploading processes on the CPUs past those of
// the largest count: a relay process modelled as an instance with its own few cores, as behind a
// balancer. 0: every process may run on every CPU.
int g_relay_cpus = -1;  // unless told: 1 where the machine has the CPUs for it, else 0

void run_on_cpus(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity failed");
}

// A relay process started as a service manager starts one: in a session of its own, so that the
// kernel schedules it as a group of its own (with autogroup scheduling, the default, every process
// of one session shares one group's CPU weight, and relays started from this bench would share
// the bench's), its output in a log of its own, stopped (SIGTERM, then SIGKILL) when it goes.
class Relay {
 public:
  Relay(const std::vector<std::string>& extra, int index) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("velbrin-relay-scale-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    const auto log = dir_ / "relay.log";
    std::vector<std::string> args = {VELBRIN_RELAY_BIN, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (g_relay_cpus > 0) run_on_cpus(index * g_relay_cpus, g_relay_cpus);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      for (int i = 3; i < 1024; ++i) ::close(i);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (auto at = line.find("listening on "); at != std::string::npos) {
          url_ = line.substr(at + 13);
          return;
        }
      if (int status = 0; waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("relay did not start");
  }
  ~Relay() {
    kill(pid_, SIGTERM);
    int status = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(5); waitpid(pid_, &status, WNOHANG) != pid_;) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
};

std::vector<std::unique_ptr<Relay>> start_relays(const PgDatabase& db, int n) {
  std::vector<std::unique_ptr<Relay>> out;
  const std::string w = std::to_string(g_workers);
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_unique<Relay>(
        std::vector<std::string>{"--database", db.url(), "--rate-unsigned", "0", "--workers", w, "--database-connections", w},
        i));
  return out;
}

// What one uploading process did, sent back through a pipe.
struct ClientReport {
  std::int64_t acknowledged = 0;  // entries the relay answered with their user_seq
  std::int32_t failures = 0;
  std::int32_t retries = 0;
  double cpu_ms = 0;
  char first_error[240] = {};
};

bool read_all(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// In a forked uploading process: a thread per account of [first, last), each offering its entries
// one at a time and then sending the blob, as the upload pass does. Says it is ready on `ready`,
// starts when `go` is closed, reports on `report` and ends.
[[noreturn]] void upload_process(const std::vector<std::unique_ptr<Relay>>& relays, const std::vector<Account>& users,
                                 const std::vector<std::vector<std::vector<std::uint8_t>>>& blobs, std::size_t first,
                                 std::size_t last, int ready, int go, int report) {
  setsid();  // devices of many accounts are not one program: each uploading process is its own group
  g_retries = 0;
  std::atomic<std::int64_t> acknowledged{0};
  std::atomic<int> failures{0};
  std::mutex error_mu;
  std::string first_error;
  std::barrier start(static_cast<std::ptrdiff_t>(last - first + 1));
  std::vector<std::jthread> threads;
  for (std::size_t idx = first; idx < last; ++idx)
    threads.emplace_back([&, idx] {
      const std::string& url = relays[idx % relays.size()]->url();
      const Account& a = users[idx];
      auto fail = [&](const std::string& why) {
        ++failures;
        std::lock_guard lock(error_mu);
        if (first_error.empty()) first_error = why;
      };
      start.arrive_and_wait();
      for (const auto& blob : blobs[idx]) {
        auto up = upload_for(blob);
        auto offer = retrying([&] { return wire::post_ops(url, a.device, a.uid, {up}); });
        if (!offer) {
          fail(text(offer));
          continue;
        }
        auto put = retrying([&] { return wire::put_blob(url, a.device, a.uid, up.blob_hash, blob); });
        if (!put) fail(text(put));
        else if (put->user_seq > 0) ++acknowledged;
        else fail("an upload was answered without its sequence number");
      }
    });
  const char one = 1;
  if (::write(ready, &one, 1) != 1) _exit(2);
  ::close(ready);
  char c;
  while (::read(go, &c, 1) < 0 && errno == EINTR) {
  }
  start.arrive_and_wait();
  threads.clear();
  ClientReport r;
  r.acknowledged = acknowledged.load();
  r.failures = failures.load();
  r.retries = g_retries.load();
  r.cpu_ms = self_cpu_ms();
  std::snprintf(r.first_error, sizeof r.first_error, "%s", first_error.c_str());
  _exit(::write(report, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 2);
}

// Entries acknowledged per second with `accounts` accounts uploading `entries` each at once from
// g_clients processes, through `processes` relays on a fresh database.
double throughput(const PgCluster& cluster, int processes, int accounts, int entries) {
  PgDatabase db(cluster);
  auto relays = start_relays(db, processes);
  std::vector<Account> users;
  for (int i = 0; i < accounts; ++i) {
    users.push_back(new_account(relays[static_cast<std::size_t>(i % processes)]->url(), static_cast<std::uint8_t>(i)));
    if (users.back().uid.empty()) die("account " + std::to_string(i) + " was not made");
  }
  // Each entry a few KiB, as sealed page saves are.
  std::vector<std::vector<std::vector<std::uint8_t>>> blobs(static_cast<std::size_t>(accounts));
  for (auto& b : blobs)
    for (int e = 0; e < entries; ++e) b.push_back(random_blob(1024 + static_cast<std::size_t>(e % 8) * 512));

  // The accounts in g_clients contiguous slices, one uploading process each (forked while this
  // process runs no other thread).
  const int clients = std::min(g_clients, accounts);
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) die("pipe");
  std::vector<pid_t> children;
  std::vector<int> reports;
  for (int c = 0; c < clients; ++c) {
    int report[2];
    if (pipe(report) != 0) die("pipe");
    const auto first = static_cast<std::size_t>(accounts * c / clients);
    const auto last = static_cast<std::size_t>(accounts * (c + 1) / clients);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(report[0]);
      upload_process(relays, users, blobs, first, last, ready[1], go[0], report[1]);
    }
    ::close(report[1]);
    children.push_back(pid);
    reports.push_back(report[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int c = 0; c < clients; ++c) {
    char one;
    if (!read_all(ready[0], &one, 1)) die("an uploading process did not start");
  }
  ::close(ready[0]);

  std::vector<double> relay_before;
  for (const auto& r : relays) relay_before.push_back(cpu_ms(r->pid()));
  const double db_before = cpu_ms(cluster.server_pid());
  const auto t0 = Clock::now();
  ::close(go[1]);  // every uploading process starts
  std::vector<ClientReport> done(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c)
    if (!read_all(reports[static_cast<std::size_t>(c)], &done[static_cast<std::size_t>(c)], sizeof(ClientReport)))
      die("an uploading process ended without its report");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double relay_cpu = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) relay_cpu += cpu_ms(relays[i]->pid()) - relay_before[i];
  for (std::size_t c = 0; c < children.size(); ++c) {
    int status = 0;
    waitpid(children[c], &status, 0);
    ::close(reports[c]);
  }
  std::int64_t acknowledged = 0;
  int failures = 0;
  double client_cpu = 0;
  std::string first_error;
  for (const auto& r : done) {
    acknowledged += r.acknowledged;
    failures += r.failures;
    g_retries += r.retries;
    client_cpu += r.cpu_ms;
    if (first_error.empty()) first_error = r.first_error;
  }
  // The sessions' time reaches the server's main process once they have ended and been reaped,
  // a moment after the relays that held them.
  relays.clear();
  for (int i = 0; i < 500 && db.count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                      "AND pid <> pg_backend_pid()") > 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double db_cpu = cpu_ms(cluster.server_pid()) - db_before;
  if (failures) die(std::to_string(failures) + " uploads failed; the first: " + first_error);
  const std::int64_t expected = static_cast<std::int64_t>(accounts) * entries;
  const std::int64_t stored = db.count("SELECT count(*) FROM entries");
  if (acknowledged != expected || stored != expected)
    die(std::to_string(acknowledged) + " entries acknowledged and " + std::to_string(stored) + " stored of " +
        std::to_string(expected));
  const double rate = static_cast<double>(acknowledged) / s;
  const double n = static_cast<double>(acknowledged);
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("  %d process(es): %lld entries in %.2f s = %.0f entries/s; CPU per entry: relays %.2f ms, database "
              "%.2f ms, clients %.2f ms; load average %.1f\n",
              processes, static_cast<long long>(acknowledged), s, rate, relay_cpu / n, db_cpu / n, client_cpu / n, load);
  std::fflush(stdout);
  return rate;
}

// Milliseconds from sending each blob through `writer` to its event on a stream held on `reader`;
// the p50 and p95.
std::pair<double, double> wake_ms(const std::string& writer, const std::string& reader, int wakes, std::uint8_t seed) {
  Account a = new_account(writer, seed);
  auto b = recover_device(reader, a);
  Stream stream(reader, b, a.uid);
  std::vector<double> ms;
  for (int i = 0; i < wakes; ++i) {
    auto blob = random_blob(600);
    auto up = upload_for(blob);
    if (!retrying([&] { return wire::post_ops(writer, a.device, a.uid, {up}); })) die("offer failed");
    const auto t0 = Clock::now();
    auto put = retrying([&] { return wire::put_blob(writer, a.device, a.uid, up.blob_hash, blob); });
    if (!put) die(text(put));
    auto at = stream.arrival(put->user_seq);
    if (!at) die("entry " + std::to_string(put->user_seq) + " never reached the stream");
    ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  int accounts = 200, entries = 25, rounds = 3, wakes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--accounts") accounts = std::clamp(std::stoi(argv[i + 1]), 1, 250);
    else if (a == "--entries") entries = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--workers") g_workers = std::clamp(std::stoi(argv[i + 1]), 1, 256);
    else if (a == "--wakes") wakes = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--clients") g_clients = std::clamp(std::stoi(argv[i + 1]), 1, 64);
    else if (a == "--relay-cpus") g_relay_cpus = std::max(0, std::stoi(argv[i + 1]));
    else die("unknown option " + a);
  }
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (g_relay_cpus < 0) g_relay_cpus = cpus >= 8 ? 1 : 0;
  std::string placement = "relays, database and uploaders on any CPU";
  if (g_relay_cpus > 0) {
    // Four relays' sets, and at least as many CPUs again for the database and the uploaders.
    if (8 * g_relay_cpus > cpus) die("--relay-cpus " + std::to_string(g_relay_cpus) + " needs " +
                                     std::to_string(8 * g_relay_cpus) + " CPUs");
    run_on_cpus(4 * g_relay_cpus, cpus - 4 * g_relay_cpus);  // inherited by the cluster and the uploaders
    placement = "each relay on " + std::to_string(g_relay_cpus) + " CPU(s) of its own, database and uploaders on CPUs " +
                std::to_string(4 * g_relay_cpus) + "-" + std::to_string(cpus - 1);
  }
  std::string why;
  auto cluster = PgCluster::start(&why, true);
  if (!cluster) die("PostgreSQL: " + why);
  cluster->export_password();

  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::string settings;
  for (const char* name : {"fsync", "synchronous_commit", "shared_buffers", "max_connections"}) {
    auto v = cluster->sql("postgres", std::string("SHOW ") + name);
    settings += std::string(settings.empty() ? "" : ", ") + name + " " + v.value_or("?");
  }
  std::printf("relay_scale: %d accounts uploading %d entries each at once from %d processes, one PostgreSQL database "
              "(%s, the same for every count); %d rounds; %d workers per process; %d CPUs, %s; load average %.1f\n",
              accounts, entries, std::min(g_clients, accounts), settings.c_str(), rounds, g_workers, cpus,
              placement.c_str(), load);
  std::fflush(stdout);
  std::map<int, std::vector<double>> rates;
  for (int r = 0; r < rounds; ++r)
    for (int n : {1, 2, 4}) rates[n].push_back(throughput(*cluster, n, accounts, entries));
  std::map<int, double> rate;
  for (auto& [n, v] : rates) {
    std::sort(v.begin(), v.end());
    rate[n] = v[v.size() / 2];
    std::printf("  %d process(es): median %.0f entries/s, spread %.0f to %.0f\n", n, rate[n], v.front(), v.back());
  }
  std::printf("  retried (throttled or unavailable): %d\n", g_retries.load());
  std::printf("figure: relay 200 accounts uploading, 2 processes / 1 process = %.3g (target >= 1.5) %s\n",
              rate[2] / rate[1], rate[2] / rate[1] >= 1.5 ? "met" : "missed");
  std::printf("relay 200 accounts uploading, 4 processes / 1 process = %.3g\n", rate[4] / rate[1]);

  {
    PgDatabase db(*cluster);
    auto relays = start_relays(db, 2);
    auto [same50, same95] = wake_ms(relays[0]->url(), relays[0]->url(), wakes, 250);
    auto [across50, across95] = wake_ms(relays[0]->url(), relays[1]->url(), wakes, 251);
    std::printf("  live wake, stream on the writer's process: p50 %.2f ms  p95 %.2f ms\n", same50, same95);
    std::printf("  live wake, stream on another process:      p50 %.2f ms  p95 %.2f ms\n", across50, across95);
    std::printf("figure: relay live wake across processes, p95 = %.3g ms (target <= 100) %s\n", across95,
                across95 <= 100 ? "met" : "missed");
  }
  return 0;
}
