// Live streams held open on a loopback velbrin_relay: the relay's resident memory per open stream,
// and the p99 latency of a signed GET …/ops (through the relay client, as the pull pass sends it)
// while the streams are open, against the same request on the idle relay in the same run. Once on
// a data folder (SQLite), once on a PostgreSQL database (a cluster of the bench's own).
// Targets: at most 64 KiB per idle stream, a p99 ratio of at most 3.
//
//   bench_relay_load [--streams N] [--per-device K] [--requests R]     (defaults 10000, 10, 400)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/signing.h"
#include "sync/wire/enroll.h"
#include "sync/wire/live.h"
#include "sync/wire/ops.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"

namespace {

using namespace velbrin;
namespace wire = sync::wire;
using Clock = std::chrono::steady_clock;
using relay::testing::RelayProcess;

// Marked noreturn, so callers can use a result straight after the check that calls this on
// failure.
[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench_relay_load: " << why << "\n";
  std::exit(1);
}

// The kernel reports the value as text such as "VmRSS:     5120 kB": substr(6) drops the label,
// and stoll skips the blanks and stops at the unit, giving 5120. If the process is gone or the
// line is absent, the result is -1.
std::int64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// The caller owns the returned descriptor; a failed connect closes it here.
int open_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens a live stream and waits for its ": connected"; the socket, or -1.
int open_stream(const std::string& url, int port, const sync::keys::DeviceKeys& d, const std::string& uid) {
  std::string full = wire::live::stream_url(url, d, uid, sync::signing::timestamp_now(), sync::signing::new_nonce());
  std::string target = full.substr(full.find('/', full.find("://") + 3));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  int fd = open_socket(port);
  if (fd < 0) return -1;
  // MSG_NOSIGNAL turns a connection the relay has already closed into an error return; otherwise
  // SIGPIPE would end the whole bench. A partial send counts as a failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The headers and the marker may arrive in separate reads, or the marker may be split between
  // two, so the search covers everything received so far.
  while (in.find(": connected") == std::string::npos) {
    // The ten seconds bound each wait for data, not the whole opening. A timeout, an error or a
    // closed connection falls through to the check below.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (in.rfind("HTTP/1.1 200", 0) != 0 || in.find(": connected") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds of each signed GET …/ops; the p50 and p99.
std::pair<double, double> ops_latency(const std::string& url, const sync::keys::DeviceKeys& d, const std::string& uid,
                                      int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    // Requests run one after another, and each sample spans the whole client call, not just the
    // relay's share.
    auto t = Clock::now();
    auto r = wire::get_ops(url, d, uid, 0, 100, std::nullopt);
    if (!r) die(wire::display_wire_error(r.error()));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 400 samples the p50 is index 200 and the p99 index 396, which leaves three slower samples
  // above it.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Holds the streams on one relay started with `store` (its store's arguments); the KiB per stream.
double measure(const char* label, std::vector<std::string> store, int n_streams, int per_device, int n_requests);

}  // namespace

int main(int argc, char** argv) {
  int n_streams = 10000, per_device = 10, n_requests = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams") n_streams = std::stoi(argv[i + 1]);
    else if (a == "--per-device") per_device = std::stoi(argv[i + 1]);
    else if (a == "--requests") n_requests = std::stoi(argv[i + 1]);
    else die("unknown option " + a);
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, which needs no privilege; the second getrlimit reads
  // back what is really in force.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each stream holds one descriptor in this process, and 200 stay free for everything else. With
  // a limit of 4096, a request for 10000 streams is cut to 3896.
  if (static_cast<rlim_t>(n_streams) + 200 > lim.rlim_cur) {
    n_streams = static_cast<int>(lim.rlim_cur) - 200;
    std::cout << "fd limit " << lim.rlim_cur << ": holding " << n_streams << " streams\n";
  }
  auto verdict = [](double kib) { return kib <= 64 ? "met" : "missed"; };
  const double folder = measure("SQLite", {}, n_streams, per_device, n_requests);
  std::printf("figure: relay memory per idle live stream, SQLite store = %.3g KiB (target <= 64) %s\n", folder,
              verdict(folder));
  std::fflush(stdout);
  std::string why;
  auto cluster = relay::testing::PgCluster::start(&why, true);
  if (!cluster) die("PostgreSQL: " + why);
  cluster->export_password();
  // Declared after the cluster, so it is destroyed first, while the server it belongs to still
  // exists.
  relay::testing::PgDatabase db(*cluster);
  const double pg = measure("PostgreSQL", {"--database", db.url()}, n_streams, per_device, n_requests);
  std::printf("figure: relay memory per idle live stream, PostgreSQL store = %.3g KiB (target <= 64) %s\n", pg,
              verdict(pg));
  return 0;
}

namespace {

double measure(const char* label, std::vector<std::string> store, int n_streams, int per_device, int n_requests) {
  // Integer division, with a floor of one device for when there are fewer streams than per_device.
  int n_devices = std::max(1, n_streams / per_device);
  store.insert(store.end(), {"--rate-unsigned", "0"});
  RelayProcess relay(store);
  if (relay.url().empty()) die("relay did not start");
  const std::string url = relay.url();
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  // One account per 100 devices, as a large household or small team would have.
  struct Dev {
    sync::keys::DeviceKeys keys;
    std::string uid;
  };
  std::vector<Dev> devices;
  std::string first_uid;
  // Joins the first account but is never added to devices, so the device that times the requests
  // holds no streams itself.
  sync::keys::DeviceKeys reader = sync::keys::generate_device_identity();
  for (int a = 0; static_cast<int>(devices.size()) < n_devices; ++a) {
    // The account number fills the first two bytes, so each account gets its own keys: account 300
    // gives 44 and 1.
    std::uint8_t e[32] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), 7};
    auto user = sync::keys::derive_user_keys(*sync::primitives::Mnemonic::from_entropy(e));
    auto first = sync::keys::generate_device_identity();
    auto made = wire::enroll::init_account(url, user, first, "bench");
    if (!made) die(wire::enroll::display_enroll_error(made.error()));
    devices.push_back({first, made->user_id});
    if (a == 0) {
      first_uid = made->user_id;
      if (auto r = wire::enroll::recover(url, user, reader, "reader"); !r) die(wire::enroll::display_enroll_error(r.error()));
    }
    // Starts at 1 because the device that created the account is already counted. 250 devices
    // become accounts of 100, 100 and 50.
    for (int i = 1; i < 100 && static_cast<int>(devices.size()) < n_devices; ++i) {
      auto d = sync::keys::generate_device_identity();
      if (auto r = wire::enroll::recover(url, user, d, "bench"); !r) die(wire::enroll::display_enroll_error(r.error()));
      devices.push_back({d, made->user_id});
    }
  }

  // Runs before the first memory reading, so what the relay allocates for enrolment and these
  // requests is already in the baseline and is not charged to the streams.
  auto [idle_p50, idle_p99] = ops_latency(url, reader, first_uid, n_requests);
  std::int64_t rss_before = rss_kib(relay.pid());

  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < n_streams; ++i) {
    // Consecutive streams share a device. The modulo wraps any remainder: 25 streams at 10 per
    // device make 2 devices, and streams 20 to 24 go back to device 0.
    const Dev& d = devices[static_cast<std::size_t>(i / per_device) % devices.size()];
    int fd = open_stream(url, port, d.keys, d.uid);
    // One failure ends the run, so n_streams is the true number of open streams when it is used as
    // the divisor.
    if (fd < 0) die("stream " + std::to_string(i) + " did not open");
    fds.push_back(fd);
  }
  double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read before the loaded requests, so their allocations do not count towards the streams.
  std::int64_t rss_after = rss_kib(relay.pid());
  auto [load_p50, load_p99] = ops_latency(url, reader, first_uid, n_requests);

  // Covers the relay process alone: kernel socket buffers and a PostgreSQL server's memory are not
  // part of its resident size.
  double per_stream_kib = static_cast<double>(rss_after - rss_before) / n_streams;
  std::printf("relay_load, %s store: %d live streams over %d devices opened in %.1f s\n", label, n_streams, n_devices,
              open_s);
  std::printf("  relay RSS %lld KiB idle, %lld KiB with the streams: %.1f KiB per stream (target <= 64)\n",
              static_cast<long long>(rss_before), static_cast<long long>(rss_after), per_stream_kib);
  std::printf("  signed GET ops  idle: p50 %.2f ms  p99 %.2f ms\n", idle_p50, idle_p99);
  std::printf("  signed GET ops  load: p50 %.2f ms  p99 %.2f ms\n", load_p50, load_p99);
  std::printf("  p99 ratio %.2f (target <= 3)\n", load_p99 / idle_p99);

  std::fflush(stdout);

  // The descriptors must stay open until the loaded latency has been measured.
  for (int fd : fds) ::close(fd);
  relay.stop();
  return per_stream_kib;
}

}  // namespace
