// The live event stream: a signed server-sent event stream per device whose `op` events wake the
// sync worker, and the thread that keeps it open.
//
//   std::jthread t([&] { live::run_thread(relay, uid, stop, wake, seed, device_id); });
//   ...
//   stop = true;   // a blocked read ends within about a quarter of a second
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "sync/keys.h"
#include "sync/wire/error.h"
#include "sync/wire/http.h"

namespace velbrin::sync::wire::live {

// Longest line and longest event data the reader keeps; past either the stream is dropped and
// opened again, so a relay cannot make the thread hold unbounded text.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxEventDataBytes = 1024 * 1024;

class LiveReader {
 public:
  explicit LiveReader(Response res) : res_(std::move(res)) {}
  enum class Line { Text, End, Failed };
  // One line without its line feed (carriage returns are stripped by the caller's rules).
  Line read_line(std::string& out);
  void set_stop(const std::atomic<bool>* stop) { res_.set_stop(stop); }

 private:
  Response res_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The signed stream path (up to and including the nonce) and its full URL with "&sig=".
[[nodiscard]] std::string stream_url(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, std::string_view timestamp, std::string_view nonce);
[[nodiscard]] std::string encode_sig(std::string_view base64);

[[nodiscard]] Result<LiveReader> connect(std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, const std::atomic<bool>* stop = nullptr);
// Success when stopped, at the end of the stream or on a read failure; the error text only for a
// `closed` event ("relay closed connection: {data}").
[[nodiscard]] Result<void> read_events(LiveReader& reader, std::atomic<bool>& wake, const std::atomic<bool>& stop);

void run_thread(std::string relay_url, std::string user_id, const std::atomic<bool>& stop, std::atomic<bool>& wake,
                const std::array<std::uint8_t, 32>& signing_seed, primitives::Uuid device_id);

}  // namespace velbrin::sync::wire::live
