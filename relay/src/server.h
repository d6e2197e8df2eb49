// The relay's HTTP surface: every endpoint, the signed-request check, size caps, rate limits and
// the live event streams, over a Store (which holds the content too).
//
//   relay::Server server(options, std::move(store));
//   int port = server.bind();      // 0 in options.port picks a free port
//   server.run();                  // until stop() (from another thread or a signal)
//
// Connections are served by a few event-loop threads (an idle or streaming connection costs a
// socket and a small buffer); handlers, which call the store and may block, run on a small worker
// pool. A request head is checked before its body is read: the route, the body's Content-Length
// against the route's cap and, for a signed route, everything about the signer that needs no body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/src/store.h"

namespace velbrin::relay {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::string mode = "multi_user";  // or "single_user"
  std::string prefix;               // "" or "/path" without a trailing "/"
  bool account_deletion = true;
  bool account_email = true;
  std::optional<std::int64_t> quota_cap;
  std::int64_t max_blob_bytes = 64 * 1024 * 1024;
  // Per verified device. A catch-up pull of 10,000 operations is about 10,100 requests (pages of
  // 100 and one blob each) and runs at over 1,000 requests per second on loopback: the burst lets
  // it through whole, the rate still bounds what one device can sustain.
  double signed_rate = 1000;  // requests per second per device
  double signed_burst = 20000;
  double unsigned_rate = 20;  // per client address and per pair token
  double unsigned_burst = 200;
  int ping_seconds = 20;
  // Connection deadlines. A request head must be in within head_timeout of its first byte (or of
  // the connection); a kept-alive connection may sit idle for idle_timeout between requests; a
  // body must arrive at min_body_rate bytes per second or better, measured over each
  // body_window; an answer (or a stream event) must leave within write_timeout.
  double head_timeout = 10;  // seconds
  double idle_timeout = 5;
  double body_window = 10;
  double min_body_rate = 4096;
  double write_timeout = 30;
  // On stop: how long requests in flight may take to finish before they are abandoned.
  double stop_grace = 3;
  int io_threads = 2;  // event loops: sockets, parsing, streams
  int threads = 8;     // workers for handlers and store calls
};

inline constexpr std::int64_t kMaxObjectBytes = 109'051'904;
inline constexpr std::int64_t kMaxControlBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaxWrappedBundleBytes = 16 * 1024;

class Server {
 public:
  Server(Options options, std::unique_ptr<Store> store);
  ~Server();
  // Binds the listening socket; the port, or -1 with a message on stderr.
  int bind();
  void run();
  // Stops accepting, ends every live stream with `closed` "shutdown", closes connections that sit
  // between requests or trickle one in, and lets requests in flight finish for stop_grace; run()
  // then returns. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for a host that names this machine (plain HTTP is allowed only there).
[[nodiscard]] bool is_loopback_host(const std::string& host);

}  // namespace velbrin::relay
