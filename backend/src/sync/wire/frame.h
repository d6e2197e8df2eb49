// The frame every relay call shares: URL join, one client per request, signing, the status test
// and the mapping of failed answers onto WireError.
//
//   auto res = wire::send_request(relay_url, {.method = "GET", .path = path, .signer = &device,
//                                             .time_limit_s = 60, .max_redirects = 5});
//   if (!res) return wire_fail(res.error());
//   if (!ok_status(*res)) return wire_fail(error_from_response(*res));
//   auto text = read_body_text(*res, kMaxControlBody);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/keys.h"
#include "sync/wire/error.h"
#include "sync/wire/http.h"
#include "sync/wire/record.h"

namespace velbrin::sync::wire {

// Largest success or error body of a control call (JSON answers): a relay cannot make a caller
// hold more than this.
inline constexpr std::uint64_t kMaxControlBody = 4 * 1024 * 1024;
// Largest operation blob the client downloads when the caller gives no size of its own.
inline constexpr std::uint64_t kMaxBlobBody = 64 * 1024 * 1024;

[[nodiscard]] std::string base_url(std::string_view relay_url);
[[nodiscard]] WireResult<RelayClient> relay_client(std::int64_t time_limit_s, std::optional<long> max_redirects);

enum class ContentTypePlace { BeforeSignature, AfterSignature };

struct Request {
  Request(std::string m, std::string p, std::optional<std::string> b = std::nullopt, std::string ct = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), content_type(std::move(ct)) {}
  std::string method;
  std::string path;  // with its query; what is signed
  std::optional<std::string> body;
  std::string content_type;  // set when body is
  ContentTypePlace content_type_place = ContentTypePlace::BeforeSignature;
  const keys::DeviceKeys* signer = nullptr;  // none: an unsigned call
  std::int64_t time_limit_s = 60;
  std::optional<long> max_redirects;
};

// Steps 1 to 6 of the frame: sign (when a signer is given), build the client, send. Failure is
// Transport.
[[nodiscard]] WireResult<Response> send_request(std::string_view relay_url, const Request& req,
                                                const std::atomic<bool>* stop = nullptr);

[[nodiscard]] inline bool ok_status(const Response& r) { return r.status() >= 200 && r.status() <= 299; }

// 429 and 503: Throttled (the body is not read); else Relay or RelayUnparseable from the body.
[[nodiscard]] WireError error_from_response(Response& res);
// The envelope reading without the throttled case (pairing and enrolment).
[[nodiscard]] WireError relay_error_from_text(std::uint16_t status, const std::string& text);

// Reads the whole body, at most limit bytes: a declared length above it fails before reading
// ("{label} content-length {} exceeds max {} bytes"), more bytes fail as they arrive ("{label}
// body exceeded max {} bytes"), both Malformed; a read failure is Transport.
[[nodiscard]] WireResult<std::string> read_body(Response& res, std::uint64_t limit, std::string_view label);
// The same, then UTF-8 with replacement.
[[nodiscard]] WireResult<std::string> read_body_text(Response& res, std::uint64_t limit);

// Values that go into request paths: refused before any request when they are not of their form,
// so that nothing a peer or the relay supplied ("../", "?", "#") can retarget a signed request.
[[nodiscard]] WireResult<void> check_uuid_value(std::string_view value, std::string_view what);
[[nodiscard]] WireResult<void> check_hex64_value(std::string_view value, std::string_view what);
[[nodiscard]] bool is_uuid_text(std::string_view s);

}  // namespace velbrin::sync::wire
