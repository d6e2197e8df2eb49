/*
 * Signs and sends GET, PUT and DELETE requests for one attachment object and turns the replies
 * into bytes, a byte count or a deletion record. The three calls take the same route: send checks
 * the ids, signs and transmits, a non-success status goes to object_error_from_response, and a
 * success body is read through read_capped. Object bodies get a large size and time limit, JSON
 * answers and error bodies a small one.
 */
#include "sync/wire/attachment_object.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging/log.h"

#include "json/parse.h"
#include "json/read.h"
#include "sync/signing.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire {

namespace attachment_object {

namespace {
constexpr const char* kLogTarget = "velbrin_lib::sync::wire::attachment_object";

// The text goes in as an argument, not as the format string, so braces in a relay's message are
// printed as they are.
void warn(const std::string& text) {
  logging::logger(kLogTarget)->warn("{}", text);
}

// A read failure keeps its own error kind, while bytes that arrived but are not the expected JSON
// record become a malformed error.
template <typename T, typename Parse>
WireResult<T> control_record(Response& res, Parse parse) {
  auto bytes = read_capped(res, kMaxControlBytes, std::chrono::seconds(kControlBudgetS), "control response");
  if (!bytes) return wire_fail(bytes.error());
  auto doc = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return malformed(doc.error().message);
  auto rec = parse(*doc);
  if (!rec) return malformed(rec.error().message);
  return std::move(*rec);
}

// Both ids are checked before they enter the path, so a bad one fails before a request is built.
// The view of the body is taken for signing while the string is still here; the body is moved into
// the request only after that.
WireResult<Response> send(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view method,
                          std::string_view user_id, std::string_view key, std::optional<std::string> body,
                          std::string_view body_sha256_hex, const std::atomic<bool>* stop) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  if (auto c = check_hex64_value(key, "object key"); !c) return wire_fail(c.error());
  auto client = object_client(method);
  if (!client) return wire_fail(client.error());
  std::string path = fmt::format("/v1/users/{}/attachments/{}", user_id, key);
  std::string_view b = body ? std::string_view(*body) : std::string_view();
  // A digest from the caller is used as given, so it must be the SHA-256 of exactly this body.
  // Without one, the body itself is handed to the signer, which for GET and DELETE is empty. The
  // signed path leaves out the relay's base URL.
  auto h = !body_sha256_hex.empty()
               ? signing::sign_request_digest(device, method, path, body_sha256_hex)
               : signing::sign_request(device, method, path,
                                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  HeaderList headers;
  if (method == "PUT") headers.emplace_back("Content-Type", "application/octet-stream");
  headers.emplace_back("X-Device-Id", h.device_id);
  headers.emplace_back("X-Timestamp", h.timestamp);
  headers.emplace_back("X-Nonce", h.nonce);
  headers.emplace_back("X-Sig", h.signature);
  // The stop flag stays with the response: reading the body ends on it too.
  auto res = std::move(*client).send(method, base_url(relay_url) + path, headers, std::move(body), stop);
  if (!res) return transport(res.error().message);
  return std::move(*res);
}
}  // namespace

// Works in whole nanoseconds, without floating point: 4,362,250,000,000 ns splits into 4362 and
// 250,000,000, and stripping the trailing zeros gives "4362.25s".
std::string format_seconds(std::chrono::nanoseconds d) {
  auto ns = d.count();
  auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac == 0) return fmt::format("{}s", whole);
  // Padding to nine digits keeps the leading zeros: 50 ms is 50,000,000 ns, padded to "050000000",
  // stripped to "05" and shown as "0.05s". Without the padding it would read "0.5s".
  std::string f = fmt::format("{:09d}", frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}s", whole, f);
}

// GET and PUT carry whole objects and get 4362 seconds; any other method, here DELETE, gets 60.
// The method is compared as exact upper-case text.
WireResult<RelayClient> object_client(std::string_view method) {
  std::int64_t limit = (method == "GET" || method == "PUT") ? kObjectBudgetS : kControlBudgetS;
  return RelayClient::build(ClientSettings{limit, 5L, 15L, 60L});
}

// The size is tested twice: a declared length that is too large is refused before reading, and the
// running total catches a body that declares none. A body of exactly limit bytes passes both
// tests.
WireResult<std::vector<std::uint8_t>> read_capped(Response& res, std::uint64_t limit, std::chrono::nanoseconds budget,
                                                  std::string_view label) {
  if (auto len = res.content_length(); len && *len > limit)
    return malformed(fmt::format("attachment content-length {} exceeds max {} bytes", *len, limit));
  auto start = std::chrono::steady_clock::now();
  // One byte above the limit is let in so that an oversized body can be noticed: under the 65,536
  // limit, byte 65,537 trips the size check below.
  res.limit_received(limit + 1);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = res.read(buf);
    if (!n) return transport(n.error().message);
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
    if (out.size() > limit) return malformed(fmt::format("attachment body exceeded max {} bytes", limit));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The end of the body returns before this check, so a body whose last piece came in time is
    // kept even if its end is reported late. The floor rate is fixed text, not a measurement:
    // 109,051,904 bytes at 25,000 B/s take about 4,362 seconds, which is the object budget and not
    // the 60-second one.
    if (elapsed > budget) {
      std::string text = fmt::format("{} stalled: {} bytes in {}, past the {} budget (floor rate {} B/s)", label,
                                     out.size(), format_seconds(elapsed), format_seconds(budget), 25000);
      warn(fmt::format("attachment object: {}", text));
      return transport(text);
    }
  }
}

WireError object_error_from_response(Response& res) {
  std::uint16_t status = res.status();
  // Throttling is decided from the status and headers alone; the body stays unread.
  if (status == 429 || status == 503) return wire_error::Throttled{parse_retry_after(res.headers())};
  auto bytes = read_capped(res, kMaxControlBytes, std::chrono::seconds(kControlBudgetS), "error response");
  // An error body that is too large, too slow or broken must not hide the status, so the status is
  // kept and the reason for dropping the body takes the place of its text.
  if (!bytes) {
    std::string shown = display_wire_error(bytes.error());
    warn(fmt::format("attachment object: unreadable {} error body: {}", status, shown));
    return wire_error::RelayUnparseable{
        status, fmt::format("error body was not readable within {} bytes / {} and was discarded: {}", kMaxControlBytes,
                            format_seconds(std::chrono::seconds(kControlBudgetS)), shown)};
  }
  return relay_error_from_text(status, utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

// A body over the object limit is a malformed error, not a shortened result.
WireResult<std::vector<std::uint8_t>> get_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id, std::string_view key,
                                                 const std::atomic<bool>* stop) {
  auto res = send(relay_url, device, "GET", user_id, key, std::nullopt, {}, stop);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(object_error_from_response(*res));
  return read_capped(*res, kMaxObjectBytes, std::chrono::seconds(kObjectBudgetS), "object body");
}

// The result is the relay's own stored_bytes figure, not a size measured here. sealed is consumed
// even when the call fails, so a caller that wants to retry needs its own copy.
WireResult<std::int64_t> put_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                    std::string_view user_id, std::string_view key, std::string sealed,
                                    std::string_view sealed_sha256_hex, const std::atomic<bool>* stop) {
  auto res = send(relay_url, device, "PUT", user_id, key, std::move(sealed), sealed_sha256_hex, stop);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(object_error_from_response(*res));
  return control_record<std::int64_t>(*res, [](const nlohmann::json& v) -> Result<std::int64_t> {
    auto obj = record_object(v, {"stored_bytes"}, "struct PutAttachmentResponse");
    if (!obj) return fail(obj.error());
    auto f = json::Fields::of(*obj, "struct PutAttachmentResponse");
    if (!f) return fail(f.error());
    return f->i64("stored_bytes");
  });
}

// The empty digest makes send sign over the copied bytes themselves. Passing seven arguments
// selects the string overload, so this does not call itself.
WireResult<std::int64_t> put_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                    std::string_view user_id, std::string_view key, std::span<const std::uint8_t> bytes,
                                    const std::atomic<bool>* stop) {
  return put_object(relay_url, device, user_id, key, std::string(bytes.begin(), bytes.end()), {}, stop);
}

// An answer with deleted = false is still a success, so the caller must look at the flag as well
// as the result.
WireResult<DeleteAttachmentResponse> delete_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id, std::string_view key,
                                                   const std::atomic<bool>* stop) {
  auto res = send(relay_url, device, "DELETE", user_id, key, std::nullopt, {}, stop);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(object_error_from_response(*res));
  return control_record<DeleteAttachmentResponse>(*res, [](const nlohmann::json& v) -> Result<DeleteAttachmentResponse> {
    auto obj = record_object(v, {"deleted", "freed_bytes"}, "struct DeleteAttachmentResponse");
    if (!obj) return fail(obj.error());
    auto f = json::Fields::of(*obj, "struct DeleteAttachmentResponse");
    if (!f) return fail(f.error());
    auto d = f->boolean("deleted");
    if (!d) return fail(d.error());
    auto fb = f->i64("freed_bytes");
    if (!fb) return fail(fb.error());
    return DeleteAttachmentResponse{*d, *fb};
  });
}

}  // namespace attachment_object

}  // namespace velbrin::sync::wire
