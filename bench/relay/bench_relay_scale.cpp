// Relay processes sharing one PostgreSQL database (a cluster of the bench's own, started here):
//
// - Throughput: 200 accounts, one device each, upload at once (an entry offered, then its blob,
//   as the upload pass sends them), spread over 1, 2 and 4 relay processes on one database, a
//   fresh database for each run; entries stored per second, and the ratios to one process. The
//   counts take turns over several rounds (a shared machine's load drifts), and the ratios are
//   of the medians, printed with the spread of each count.
// - Live wake across processes: device A uploads through process 1 while device B holds a live
//   stream on process 2; the time from sending the blob (the request that stores the entry) to the
//   entry's event on B's stream, beside the same with the stream on process 1.
//
//   bench_relay_scale [--accounts N] [--entries K] [--rounds R] [--workers P] [--wakes W]
//                                           (defaults 200, 25, 3, 16 workers and connections, 200)
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/fixtures.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"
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

std::vector<std::unique_ptr<RelayProcess>> start_relays(const PgDatabase& db, int n) {
  std::vector<std::unique_ptr<RelayProcess>> out;
  const std::string w = std::to_string(g_workers);
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RelayProcess>(std::vector<std::string>{"--database", db.url(), "--rate-unsigned", "0", "--workers", w, "--database-connections", w}));
    if (out.back()->url().empty()) die("relay did not start");
  }
  return out;
}

// Entries stored per second with `accounts` accounts uploading `entries` each at once, through
// `processes` relays on a fresh database.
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

  std::atomic<int> failures{0};
  std::barrier go(accounts + 1);
  std::vector<std::jthread> clients;
  for (int i = 0; i < accounts; ++i)
    clients.emplace_back([&, i] {
      const auto idx = static_cast<std::size_t>(i);
      const std::string url = relays[idx % relays.size()]->url();
      const Account& a = users[idx];
      go.arrive_and_wait();
      for (const auto& blob : blobs[idx]) {
        auto up = upload_for(blob);
        auto fail = [&](const std::string& why) {
          if (failures++ == 0) std::cerr << why << "\n";
        };
        auto offer = retrying([&] { return wire::post_ops(url, a.device, a.uid, {up}); });
        if (!offer) {
          fail(text(offer));
          continue;
        }
        auto put = retrying([&] { return wire::put_blob(url, a.device, a.uid, up.blob_hash, blob); });
        if (!put) fail(text(put));
      }
    });
  std::vector<double> relay_before;
  for (const auto& r : relays) relay_before.push_back(cpu_ms(r->pid()));
  const double db_before = cpu_ms(cluster.server_pid()), client_before = self_cpu_ms();
  go.arrive_and_wait();
  const auto t0 = Clock::now();
  clients.clear();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double relay_cpu = 0;
  for (std::size_t i = 0; i < relays.size(); ++i) relay_cpu += cpu_ms(relays[i]->pid()) - relay_before[i];
  const double client_cpu = self_cpu_ms() - client_before;
  // The sessions' time reaches the server's main process once they have ended and been reaped,
  // a moment after the relays that held them.
  relays.clear();
  for (int i = 0; i < 500 && db.count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                      "AND pid <> pg_backend_pid()") > 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double db_cpu = cpu_ms(cluster.server_pid()) - db_before;
  if (failures) die(std::to_string(failures.load()) + " uploads failed");
  const std::int64_t stored = db.count("SELECT count(*) FROM entries");
  if (stored != static_cast<std::int64_t>(accounts) * entries) die("stored " + std::to_string(stored) + " entries");
  const double rate = static_cast<double>(stored) / s;
  const double n = static_cast<double>(stored);
  std::printf("  %d process(es): %lld entries in %.2f s = %.0f entries/s; CPU per entry: relays %.2f ms, database "
              "%.2f ms, clients %.2f ms\n",
              processes, static_cast<long long>(stored), s, rate, relay_cpu / n, db_cpu / n, client_cpu / n);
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
    else die("unknown option " + a);
  }
  std::string why;
  auto cluster = PgCluster::start(&why, true);
  if (!cluster) die("PostgreSQL: " + why);
  cluster->export_password();

  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("relay_scale: %d accounts uploading %d entries each at once, one PostgreSQL database; %d rounds; "
              "%d workers per process; %ld CPUs, load average %.1f\n",
              accounts, entries, rounds, g_workers, sysconf(_SC_NPROCESSORS_ONLN), load);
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
