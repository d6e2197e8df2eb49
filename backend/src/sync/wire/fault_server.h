// A scripted HTTP server on 127.0.0.1 for fault tests: every connection reads one request and
// answers with the script's steps (bytes, pauses), then closes. It misbehaves on purpose: lying
// lengths, bodies cut off, trickled bytes, redirect chains.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velbrin::sync::wire::testing {

struct Step {
  // May be empty; such a step only waits for its pause.
  std::string bytes;
  std::chrono::milliseconds pause{0};  // before the bytes
};

// What the handler sees of a request: its first line and headers, and its body.
struct SeenRequest {
  // Ends before the blank line that closes the headers.
  std::string head;
  std::string body;
};

class FaultServer {
 public:
  using Script = std::function<std::vector<Step>(const SeenRequest&)>;

  // The port is left at zero, so the system picks a free one and servers running side by side do
  // not collide; getsockname then reads it back for url().
  explicit FaultServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: loop() needs the listening socket, and the members declared after thread_ are
    // already built when the constructor's body runs.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: once the accepting thread is joined, conns_ can no longer grow and is read
  // here without a lock. The listening socket is closed last because loop() polls it until it
  // ends.
  ~FaultServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that a set stop_ is noticed even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // True also for a hang-up or socket error, where the following recv returns 0 or less and ends
  // the caller's loop.
  bool wait_readable(int c) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos && wait_readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // Searches everything received so far, since the blank line may be split between two reads.
      head_end = in.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    SeenRequest req{in.substr(0, head_end), in.substr(head_end + 4)};
    std::size_t want = 0;
    auto cl = req.head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", so "Content-Length: 12" gives 12. The match is
    // case-sensitive; without it, only body bytes that arrived with the head are kept.
    if (cl != std::string::npos) want = std::stoul(req.head.substr(cl + 16));
    while (req.body.size() < want && wait_readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before any answer goes out, so a caller that has received answer bytes finds its
      // request in seen().
      std::lock_guard l(mu_);
      seen_.push_back(req);
    }
    // Runs on the connection's own thread without mu_, so a script with shared state must guard it
    // itself.
    for (const auto& s : script_(req)) {
      auto until = std::chrono::steady_clock::now() + s.pause;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop_) break;
      // A client may hang up early; MSG_NOSIGNAL turns that into a failed send instead of a signal
      // that would end the process.
      if (!s.bytes.empty() && ::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// An answer with a true length: a body of "ok" gets Content-Length 2. Each line in extra_headers
// must bring its own CRLF.
inline std::string response(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace velbrin::sync::wire::testing
