// The blocking HTTPS client of the relay calls, on libcurl: one client per request, only the open
// connections kept between calls (one pool for the process), and the body read by the caller in
// pieces so that every read can be capped in size and time.
//
//   auto client = RelayClient::build({.time_limit_s = 60, .max_redirects = 5});
//   auto res = client->send("GET", url, {{"X-Device-Id", id}, ...}, std::nullopt);
//   std::uint8_t buf[65536];
//   auto n = res->read(buf);   // 0 at the end of the body
//
// Settings the frame relies on: no Accept, Expect or User-Agent header unless given; redirects
// only to https (and to http only when the relay URL itself is plain http on this machine); the
// time limit bounds the wait for the response and, again, the reading of its body; a stop flag
// ends any wait within about a quarter of a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "sync/wire/error.h"

namespace velbrin::sync::wire {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
  std::optional<std::int64_t> time_limit_s;  // none: no overall limit (the live stream)
  long max_redirects = 10;
  std::optional<long> connect_timeout_s;
  std::optional<long> keepalive_idle_s;
};

struct Transfer;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] std::uint16_t status() const;
  [[nodiscard]] const HeaderList& headers() const;
  // The first header of that name, compared without case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The declared body length, when the response declares one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  // Reads the next piece of the body into out; 0 at the end. A failure (connection lost, the
  // time limit, a stop) is the client's description.
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);
  // Lets the transfer stop taking bytes once this many have arrived (a capped reader's limit + 1).
  void limit_received(std::uint64_t bytes);
  // A flag that, once set, ends any wait of read() within about a quarter of a second.
  void set_stop(const std::atomic<bool>* stop);

 private:
  friend class RelayClient;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class RelayClient {
 public:
  [[nodiscard]] static WireResult<RelayClient> build(ClientSettings settings);
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  const ClientSettings& settings() const { return settings_; }

  // Sends one request and waits for the final response's status and headers. The body, when
  // given, is sent exactly as passed; the request keeps it until the response is dropped (pass it
  // moved: a large body is not copied). A failure to send or to get a response is the client's
  // description (the caller wraps it as Transport).
  [[nodiscard]] Result<Response> send(std::string_view method, const std::string& url, const HeaderList& headers,
                                      std::optional<std::string> body,
                                      const std::atomic<bool>* stop = nullptr) &&;

 private:
  explicit RelayClient(ClientSettings s, void* handle) : settings_(s), handle_(handle) {}
  ClientSettings settings_;
  void* handle_ = nullptr;  // CURL*
};

// True when the URL is plain http to this machine (127.0.0.0/8, ::1 or localhost).
[[nodiscard]] bool is_loopback_http(std::string_view url);

}  // namespace velbrin::sync::wire
