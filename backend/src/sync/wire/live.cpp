/*
 * Holds a signed server-sent event stream open to the relay and raises the wake flag when an `op`
 * event arrives. run_thread alternates between connect, which signs the URL and checks the status,
 * and read_events, which takes lines from LiveReader until the stream ends or stop is set.
 * Failures travel as text, and run_thread searches that text to tell a revoked device, which ends
 * the thread, from a plain break, which leads to another try after a growing pause.
 */
#include "sync/wire/live.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync/primitives/random.h"
#include "sync/signing.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire::live {

namespace {

constexpr const char* kLogTarget = "velbrin_lib::sync::wire::live";

// Length of the Unicode white-space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(i, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // These characters share their first two bytes, so a range test on the third covers all eleven,
  // 0x80 to 0x8A.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

// Tries the last 1, 2 and 3 bytes as one white-space character and repeats until none fits. The
// length must equal n exactly: for "a b" the try at n = 2 finds a space of length 1, so the letter
// after it is kept.
std::string_view trim_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    for (std::size_t n : {1u, 2u, 3u}) {
      if (s.size() >= n && space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace

// Serves lines from buf_, where pos_ marks the first byte not yet handed out, and reads from the
// response only when no line feed is left there. One read may bring several lines or part of one;
// the rest waits for the next call.
LiveReader::Line LiveReader::read_line(std::string& out) {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      out.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      // Used text is cut off only once more than 64 KiB of it has gathered, so the remainder is
      // not moved for each short line.
      if (pos_ > 65536) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return Line::Text;
    }
    // Checked before each read, so the unfinished text can grow to at most 65536 + 8192 bytes
    // before the reader gives up.
    if (buf_.size() - pos_ > kMaxLineBytes) return Line::Failed;
    // Text after the last line feed is dropped here: an event cut off by the end of the stream is
    // not acted on.
    if (eof_) return Line::End;
    std::uint8_t piece[8192];
    auto n = res_.read(piece);
    if (!n) return Line::Failed;
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(reinterpret_cast<const char*>(piece), *n);
  }
}

std::string encode_sig(std::string_view b64) {
  std::string out;
  for (char c : b64) {
    // These three base64 characters have a meaning of their own in a query; a bare '+', for one,
    // is often read as a space.
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out.push_back(c);
  }
  return out;
}

std::string stream_url(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                       std::string_view timestamp, std::string_view nonce) {
  std::string id = device.device_id.to_string();
  std::string path = fmt::format("/v1/users/{}/live?device_id={}&timestamp={}&nonce={}", user_id, id, timestamp, nonce);
  // The signature covers the path with its query up to the nonce, so `sig` can only be appended
  // afterwards. Timestamp and nonce must be the same values here and in the path.
  auto h = signing::sign_canonical(device, "GET", path, timestamp, nonce, {});
  return base_url(relay_url) + path + "&sig=" + encode_sig(h.signature);
}

Result<LiveReader> connect(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                           const std::atomic<bool>* stop) {
  if (!is_uuid_text(user_id)) return fail("sse client build: user id is not a lower-case UUID");
  std::string url = stream_url(relay_url, device, user_id, signing::timestamp_now(), signing::new_nonce());
  // No overall limit, since a healthy stream stays open indefinitely; connecting may still take no
  // more than 15 seconds.
  auto client = RelayClient::build(ClientSettings{std::nullopt, 10L, 15L, 15L});
  if (!client) return fail("sse client build: " + display_wire_error(client.error()));
  auto res = std::move(*client).send("GET", url, {{"Accept", "text/event-stream"}}, std::nullopt, stop);
  if (!res) return fail("sse connect: " + res.error().message);
  if (res->status() < 200 || res->status() > 299) {
    std::uint16_t status = res->status();
    // The refusal's body goes into the error text because run_thread looks there for the
    // revocation code.
    auto body = read_body_text(*res, 64 * 1024);
    return fail(fmt::format("sse handshake returned {}: {}", status, body ? keep_error_body(*body) : std::string()));
  }
  return LiveReader(std::move(*res));
}

Result<void> read_events(LiveReader& reader, std::atomic<bool>& wake, const std::atomic<bool>& stop) {
  std::string event;
  std::string data;
  std::string line;
  reader.set_stop(&stop);
  for (;;) {
    if (stop.load()) return ok();
    auto got = reader.read_line(line);
    if (got != LiveReader::Line::Text) return ok();
    // A line that is not valid UTF-8 ends the stream as an ordinary close, so the thread
    // reconnects.
    if (utf8_lossy(line) != line) return ok();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      // An empty line completes an event. For `op` the data is ignored: the flag only says that
      // there is something to fetch.
      if (event == "op") {
        wake.store(true, std::memory_order_seq_cst);
      } else if (event == "closed") {
        return fail("relay closed connection: " + data);
      }
      event.clear();
      data.clear();
      continue;
    }
    // Shorter than "data:", so it can be neither of the two fields used below.
    if (line.size() < 5) continue;
    std::string_view l = line;
    if (l.rfind("event:", 0) == 0) {
      event = std::string(trim_end(trim_start(l.substr(6))));
    } else if (l.rfind("data:", 0) == 0) {
      // Several data lines of one event are joined with line feeds: "a" and "b" become "a\nb".
      if (!data.empty()) data.push_back('\n');
      data.append(trim_start(l.substr(5)));
      if (data.size() > kMaxEventDataBytes) return ok();  // dropped; the thread opens the stream again
    }
  }
}

void run_thread(std::string relay_url, std::string user_id, const std::atomic<bool>& stop, std::atomic<bool>& wake,
                const std::array<std::uint8_t, 32>& signing_seed, primitives::Uuid device_id) {
  auto log = logging::logger(kLogTarget);
  // The relay closing the stream (or refusing it) because this device was revoked ends the thread;
  // the worker is woken so that its next request learns it now rather than at its next tick.
  auto revoked = [&wake](const std::string& text) {
    if (text.find("device_revoked") == std::string::npos) return false;
    wake.store(true, std::memory_order_seq_cst);
    return true;
  };
  // The thread is given only the signing seed, so the other key of DeviceKeys is filled with
  // random bytes.
  primitives::Key32 filler;
  primitives::random_bytes(filler.span());
  keys::DeviceKeys device{primitives::Ed25519SigningKey::from_seed(signing_seed), filler, device_id};
  std::int64_t delay = 1;
  for (;;) {
    if (stop.load()) return;
    auto reader = connect(relay_url, device, user_id, &stop);
    if (reader) {
      log->info("sse: connected to {}", relay_url);
      // What was written while the stream was away woke nobody: one pass catches up on it now
      // instead of at the next tick.
      wake.store(true, std::memory_order_seq_cst);
      auto r = read_events(*reader, wake, stop);
      if (!r) {
        log->warn("sse: {}", r.error().message);
        if (revoked(r.error().message)) return;
      } else {
        log->info("sse: connection closed, reconnecting");
      }
      delay = 1;
    } else {
      log->warn("sse: connect failed: {}", reader.error().message);
      if (revoked(reader.error().message)) return;
    }
    // Slept in quarter seconds so that a stop is noticed during a long pause.
    for (std::int64_t waited = 0; waited < delay * 1000 && !stop.load(); waited += 250)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 seconds each time; a successful
    // connect starts again at 1.
    delay = 2 * std::min<std::int64_t>(delay, 30);
  }
}

}  // namespace velbrin::sync::wire::live
