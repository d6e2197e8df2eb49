// The relay under load and hostile clients: a real velbrin_relay process on 127.0.0.1, many raw
// sockets held open by this process beside the relay client. Deadlines are shortened by flag so
// the run stays short; the production defaults are the flags' defaults.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "relay/tests/stores.h"
#include "sync/primitives/uuid.h"
#include "sync/signing.h"
#include "sync/wire/devices.h"
#include "sync/wire/live.h"

namespace velbrin::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The most descriptors this process (and the relay it starts, which inherits the limit) may hold.
rlim_t raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// One raw client connection: what it has read, and whether the relay closed it.
struct Conn {
  int fd = -1;
  std::string in;
  bool closed = false;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

int open_socket(int port, bool blocking_connect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!blocking_connect) fcntl(fd, F_SETFL, O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (blocking_connect) fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Writes all of text, waiting for room as needed; false when the connection failed.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads whatever is waiting on the connections until done() holds or the deadline passes;
// between rounds, tick() may write more.
bool pump(std::vector<Conn*> conns, Clock::duration limit, const std::function<bool()>& done,
          const std::function<void()>& tick = nullptr) {
  auto deadline = Clock::now() + limit;
  std::vector<pollfd> fds;
  char buf[16 * 1024];
  while (!done()) {
    if (Clock::now() > deadline) return false;
    fds.clear();
    std::vector<Conn*> open;
    for (Conn* c : conns)
      if (!c->closed) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        open.push_back(c);
      }
    if (fds.empty()) return done();
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (;;) {
        ssize_t n = ::recv(open[i]->fd, buf, sizeof buf, 0);
        if (n > 0) {
          open[i]->in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open[i]->closed = true;
        break;
      }
    }
    if (tick) tick();
  }
  return true;
}

template <class Pred>
std::size_t count(const std::vector<std::unique_ptr<Conn>>& v, Pred p) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](const auto& c) { return p(*c); }));
}

std::vector<Conn*> raw(const std::vector<std::unique_ptr<Conn>>& v) {
  std::vector<Conn*> out;
  for (const auto& c : v) out.push_back(c.get());
  return out;
}

std::string live_request(const std::string& url, const keys::DeviceKeys& d, const std::string& uid) {
  std::string full = wire::live::stream_url(url, d, uid, sync::signing::timestamp_now(), sync::signing::new_nonce());
  std::string target = full.substr(full.find('/', full.find("://") + 3));
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\nAccept: text/event-stream\r\n\r\n";
}

// Opens `n` live streams spread over the devices; each is open once it has read ": connected".
std::vector<std::unique_ptr<Conn>> open_streams(const std::string& url, const std::vector<Account>& accounts,
                                                const std::vector<std::vector<keys::DeviceKeys>>& devices,
                                                std::size_t per_device) {
  std::vector<std::unique_ptr<Conn>> out;
  int port = port_of(url);
  for (std::size_t a = 0; a < accounts.size(); ++a)
    for (const auto& d : devices[a])
      for (std::size_t i = 0; i < per_device; ++i) {
        auto c = std::make_unique<Conn>();
        c->fd = open_socket(port, true);
        EXPECT_GE(c->fd, 0);
        EXPECT_TRUE(send_all(c->fd, live_request(url, d, accounts[a].uid)));
        out.push_back(std::move(c));
      }
  EXPECT_TRUE(pump(raw(out), 60s, [&] {
    return count(out, [](const Conn& c) { return c.closed || c.in.find(": connected") != std::string::npos; }) ==
           out.size();
  }));
  EXPECT_EQ(count(out, [](const Conn& c) { return c.in.rfind("HTTP/1.1 200", 0) == 0 && !c.closed; }), out.size());
  return out;
}

// Accounts with `per_account` devices each (the first made at account creation, the rest recovered).
void enrol(const std::string& url, std::size_t accounts_n, std::size_t per_account, std::vector<Account>& accounts,
           std::vector<std::vector<keys::DeviceKeys>>& devices) {
  for (std::size_t a = 0; a < accounts_n; ++a) {
    accounts.push_back(new_account(url, static_cast<std::uint8_t>(40 + a)));
    devices.push_back({accounts.back().device});
    for (std::size_t i = 1; i < per_account; ++i) devices.back().push_back(recover_device(url, accounts.back()));
  }
}

std::string healthz_request() { return "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"; }

std::int64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Uploads n entries through the client; their hashes, in acknowledgement order.
std::vector<std::string> upload_entries(const std::string& url, const Account& a, int n) {
  std::vector<std::string> hashes;
  for (int i = 0; i < n; ++i) {
    auto blob = random_blob(200 + static_cast<std::size_t>(i));
    auto up = upload_for(blob);
    auto offer = wire::post_ops(url, a.device, a.uid, {up});
    EXPECT_TRUE(offer) << text(offer);
    auto put = wire::put_blob(url, a.device, a.uid, up.blob_hash, blob);
    EXPECT_TRUE(put) << text(put);
    if (put) hashes.push_back(up.blob_hash);
  }
  return hashes;
}

class RelayLoad : public RelayStores {};

TEST_P(RelayLoad, StreamsTricklersAndBurstsLeaveEveryoneServed) {
  // Thousands of connections per store: the runs for the two stores take turns (ctest starts them
  // side by side), so that each measures its relay rather than the other's load.
  int turn = ::open((std::filesystem::temp_directory_path() / "velbrin-relay-load-streams.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(turn, 0);
  ASSERT_EQ(::flock(turn, LOCK_EX), 0);
  struct Release {
    int fd;
    ~Release() { ::close(fd); }
  } release{turn};
  rlim_t limit = raise_fd_limit();
  // Descriptors in this process: the streams, 200 tricklers, a burst of 1,000, and some spare.
  std::size_t streams = std::min<std::size_t>(2000, limit > 1600 ? (limit - 1400) / 10 * 10 : 100);
  std::size_t per_device = 10, per_account = 20;
  std::size_t accounts_n = std::max<std::size_t>(1, streams / per_device / per_account);
  RelayProcess relay(with_store({"--rate-unsigned", "0", "--head-timeout", "2", "--idle-timeout", "2", "--body-window", "1"}));
  ASSERT_FALSE(relay.url().empty());
  int port = port_of(relay.url());

  std::vector<Account> accounts;
  std::vector<std::vector<keys::DeviceKeys>> devices;
  enrol(relay.url(), accounts_n, per_account, accounts, devices);
  auto live = open_streams(relay.url(), accounts, devices, per_device);
  ASSERT_EQ(live.size(), accounts_n * per_account * per_device);

  // While the streams are open, signed requests and the health check keep being answered.
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::string first_failure;  // written by the thread below, read after it is joined
  std::jthread requests([&] {
    while (!done) {
      auto list = wire::devices::list_devices(relay.url(), devices[0][1], accounts[0].uid);
      Conn h;
      h.fd = open_socket(port, true);
      bool ok = list && list->size() == per_account && send_all(h.fd, healthz_request()) &&
                pump({&h}, 10s, [&] { return h.closed; }) && h.in.rfind("HTTP/1.1 200", 0) == 0;
      if (!ok && failed == 0)
        first_failure = !list ? "device list: " + text(list) : "health check answered: " + h.in.substr(0, 200);
      (ok ? served : failed)++;
    }
  });

  // 100 clients trickle a request head, 100 a body at a few bytes a second: each is cut at its
  // deadline (the head's, or the body rate's) even though it never stops sending.
  std::vector<std::unique_ptr<Conn>> slow;
  std::string body_head = "POST /v1/devices/init HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Conn>();
    c->fd = open_socket(port, true);
    ASSERT_GE(c->fd, 0);
    ASSERT_TRUE(send_all(c->fd, i % 2 ? std::string("GET /healthz HTTP/1.1\r\nX-Pad: ") : body_head));
    slow.push_back(std::move(c));
  }
  auto next_byte = Clock::now();
  EXPECT_TRUE(pump(
      raw(slow), 30s, [&] { return count(slow, [](const Conn& c) { return c.closed; }) == slow.size(); },
      [&] {
        if (Clock::now() < next_byte) return;
        next_byte = Clock::now() + 200ms;
        for (auto& c : slow)
          if (!c->closed) (void)::send(c->fd, "a", 1, MSG_NOSIGNAL);
      }));
  EXPECT_EQ(count(slow, [](const Conn& c) { return c.in.empty(); }), slow.size()) << "a trickler got an answer";
  slow.clear();

  // A burst of 1,000 connections at once: every one is accepted and answered.
  std::vector<std::unique_ptr<Conn>> burst;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<Conn>();
    c->fd = open_socket(port, false);
    ASSERT_GE(c->fd, 0);
    burst.push_back(std::move(c));
  }
  for (auto& c : burst) ASSERT_TRUE(send_all(c->fd, healthz_request()));
  EXPECT_TRUE(pump(raw(burst), 30s, [&] { return count(burst, [](const Conn& c) { return c.closed; }) == burst.size(); }));
  EXPECT_EQ(count(burst, [](const Conn& c) {
              return c.in.rfind("HTTP/1.1 200", 0) == 0 && c.in.find(R"({"status":"ok")") != std::string::npos;
            }),
            burst.size());
  burst.clear();

  done = true;
  requests.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0) << first_failure;

  // Every stream is still open and live: a new entry wakes each stream of its account.
  ASSERT_EQ(upload_entries(relay.url(), accounts[0], 1).size(), 1u);
  std::size_t of_first = per_account * per_device;
  auto all = raw(live);
  std::vector<Conn*> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(of_first));
  EXPECT_TRUE(pump(first, 30s, [&] {
    return std::all_of(first.begin(), first.end(),
                       [](Conn* c) { return c->closed || c->in.find("event: op\ndata: {\"user_seq\":1}") != std::string::npos; });
  }));
  pump(raw(live), 100ms, [] { return false; });
  EXPECT_EQ(count(live, [](const Conn& c) { return c.closed; }), 0u);
  EXPECT_EQ(count(live, [](const Conn& c) { return c.in.find("event: op") != std::string::npos; }), of_first);
}

TEST_P(RelayLoad, RequestsAreRefusedOnTheirHeadsBeforeAnyBodyIsRead) {
  RelayProcess relay(with_store({"--rate-unsigned", "0"}));
  ASSERT_FALSE(relay.url().empty());
  int port = port_of(relay.url());
  Account a = new_account(relay.url(), 60);
  Account other = new_account(relay.url(), 61);
  std::string key(64, 'a');
  auto head = [&](const std::string& uid, const std::string& device, const std::string& ts, const std::string& length) {
    std::string h = "PUT /v1/users/" + uid + "/attachments/" + key + " HTTP/1.1\r\nHost: relay\r\nX-Device-Id: " +
                    device + "\r\nX-Timestamp: " + ts + "\r\nX-Nonce: " + std::string(32, '0') +
                    "\r\nX-Sig: " + std::string(86, 'A') + "==\r\n";
    if (!length.empty()) h += "Content-Length: " + length + "\r\n";
    return h + "\r\n";
  };
  std::string now = sync::signing::timestamp_now();
  std::string stranger = sync::primitives::Uuid::random_v4().to_string();
  std::string own = a.device.device_id.to_string();
  std::string hundred_mb = std::to_string(100 * 1024 * 1024);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* code;
  } cases[] = {
      {"made-up device", head(a.uid, stranger, now, hundred_mb), "401", "unknown_device"},
      {"device of another account", head(a.uid, other.device.device_id.to_string(), now, hundred_mb), "403", "forbidden"},
      {"stale timestamp", head(a.uid, own, "1000", hundred_mb), "401", "stale_timestamp"},
      {"no Content-Length", head(a.uid, own, now, ""), "411", "length_required"},
      {"over the route's cap", head(a.uid, own, now, std::to_string(200 * 1024 * 1024)), "413", "too_large"},
  };
  for (const auto& c : cases) {
    // Only the head is sent: the answer comes without the relay waiting for a body.
    Conn conn;
    conn.fd = open_socket(port, true);
    ASSERT_TRUE(send_all(conn.fd, c.request)) << c.what;
    EXPECT_TRUE(pump({&conn}, 10s, [&] { return conn.closed || conn.in.find("}}") != std::string::npos; })) << c.what;
    EXPECT_EQ(conn.in.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << "\n" << conn.in;
    EXPECT_NE(conn.in.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << c.what << "\n" << conn.in;
  }

  // Eight 100 MB uploads from a made-up device, sent as fast as the relay takes them: each is
  // refused and its connection closed, and the relay's peak memory barely moves.
  std::int64_t before = peak_rss_kib(relay.pid());
  ASSERT_GT(before, 0);
  std::vector<std::jthread> uploads;
  std::atomic<int> refused{0};
  std::atomic<std::size_t> sent_total{0};
  for (int i = 0; i < 8; ++i)
    uploads.emplace_back([&] {
      Conn conn;
      conn.fd = open_socket(port, true);
      if (!send_all(conn.fd, head(a.uid, sync::primitives::Uuid::random_v4().to_string(),
                                  sync::signing::timestamp_now(), hundred_mb)))
        return;
      std::string chunk(256 * 1024, 'x');
      std::size_t sent = 0;
      while (sent < 100u * 1024 * 1024 && !conn.closed && conn.in.empty() && send_all(conn.fd, chunk)) {
        sent += chunk.size();
        pump({&conn}, 0ms, [] { return false; });
      }
      sent_total += sent;
      pump({&conn}, 5s, [&] { return conn.closed || conn.in.find("}}") != std::string::npos; });
      if (conn.in.rfind("HTTP/1.1 401", 0) == 0 && conn.in.find("unknown_device") != std::string::npos) refused++;
    });
  uploads.clear();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_LT(sent_total.load(), 8u * 100 * 1024 * 1024) << "an upload was taken in whole";
  std::int64_t after = peak_rss_kib(relay.pid());
  EXPECT_LT(after - before, 50 * 1024) << "peak RSS " << before << " KiB -> " << after << " KiB";

  // The relay still answers.
  auto list = wire::devices::list_devices(relay.url(), a.device, a.uid);
  EXPECT_TRUE(list) << text(list);
}

TEST_P(RelayLoad, SigtermWithStreamsAndTricklersExitsCleanlyAndARestartServesEveryEntry) {
  raise_fd_limit();
  std::random_device rd;
  auto data = std::filesystem::temp_directory_path() / ("velbrin-relay-stop-" + std::to_string(rd()));
  std::vector<std::string> hashes;
  std::optional<Account> account;
  {
    RelayProcess relay(with_store({"--rate-unsigned", "0"}), data);
    ASSERT_FALSE(relay.url().empty());
    int port = port_of(relay.url());
    account = new_account(relay.url(), 70);
    const Account& a = *account;
    std::vector<Account> accounts{a};
    std::vector<std::vector<keys::DeviceKeys>> devices{{a.device, recover_device(relay.url(), a)}};
    hashes = upload_entries(relay.url(), a, 20);
    ASSERT_EQ(hashes.size(), 20u);
    auto live = open_streams(relay.url(), accounts, devices, 25);

    // Clients stuck mid-head and mid-body (the default deadlines are far off).
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 20; ++i) {
      auto c = std::make_unique<Conn>();
      c->fd = open_socket(port, true);
      ASSERT_TRUE(send_all(c->fd, i % 2 ? std::string("GET /healthz HTTP/1.1\r\nX-Pad: a")
                                        : std::string("POST /v1/devices/init HTTP/1.1\r\nContent-Length: 500\r\n\r\n{")));
      slow.push_back(std::move(c));
    }
    std::this_thread::sleep_for(200ms);

    auto code = relay.terminate(5s);
    ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_EQ(*code, 0) << relay.log_text();
    pump(raw(live), 2s, [&] { return count(live, [](const Conn& c) { return c.closed; }) == live.size(); });
    EXPECT_EQ(count(live, [](const Conn& c) { return c.in.find("event: closed\ndata: shutdown\n") != std::string::npos; }),
              live.size());
  }
  {
    const Account& a = *account;
    RelayProcess again(with_store(), data);
    ASSERT_FALSE(again.url().empty());
    auto page = wire::get_ops(again.url(), a.device, a.uid, 0, 1000, std::nullopt);
    ASSERT_TRUE(page) << text(page);
    ASSERT_EQ(page->ops.size(), hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(page->ops[i].blob_hash, hashes[i]);
      auto blob = wire::fetch_entry_blob(again.url(), a.device, a.uid, page->ops[i]);
      EXPECT_TRUE(blob) << text(blob);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

INSTANTIATE_RELAY_STORES(RelayLoad);

}  // namespace
}  // namespace velbrin::relay::testing
