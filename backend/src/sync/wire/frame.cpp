/*
 * Turns a Request into a signed HTTP exchange and reads the answer under a size limit.
 * send_request builds the headers, makes a client for this one call and returns the Response once
 * its headers are in; the body is still unread then. The caller tests the status and passes the
 * same Response either to read_body or to error_from_response, which consume its stream. The value
 * checks at the end are separate and belong before a path is built.
 */
#include "sync/wire/frame.h"

#include <fmt/format.h>

#include "sync/signing.h"

namespace velbrin::sync::wire {

std::string base_url(std::string_view relay_url) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  return std::string(relay_url);
}

WireResult<RelayClient> relay_client(std::int64_t time_limit_s, std::optional<long> max_redirects) {
  return RelayClient::build(ClientSettings{time_limit_s, max_redirects.value_or(10L), std::nullopt, std::nullopt});
}

WireResult<Response> send_request(std::string_view relay_url, const Request& req, const std::atomic<bool>* stop) {
  HeaderList headers;
  auto add_content_type = [&] {
    if (req.body) headers.emplace_back("Content-Type", req.content_type);
  };
  // Of this test and its twin after signing at most one adds the header, so the place only decides
  // the order of the headers sent.
  if (req.content_type_place == ContentTypePlace::BeforeSignature) add_content_type();
  if (req.signer) {
    // A missing body is signed as zero bytes.
    std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
    // The path is signed as given, without the relay's base URL, so a path prefix in relay_url is
    // not part of what is signed.
    auto h = signing::sign_request(
        *req.signer, req.method, req.path,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    headers.emplace_back("X-Device-Id", h.device_id);
    headers.emplace_back("X-Timestamp", h.timestamp);
    headers.emplace_back("X-Nonce", h.nonce);
    headers.emplace_back("X-Sig", h.signature);
  }
  if (req.content_type_place == ContentTypePlace::AfterSignature) add_content_type();
  auto client = relay_client(req.time_limit_s, req.max_redirects);
  if (!client) return wire_fail(client.error());
  // send consumes the client, hence the move; a second send on it would fail.
  auto res = std::move(*client).send(req.method, base_url(relay_url) + req.path, headers, req.body, stop);
  if (!res) return transport(res.error().message);
  return std::move(*res);
}

WireResult<std::string> read_body(Response& res, std::uint64_t limit, std::string_view label) {
  if (auto len = res.content_length(); len && *len > limit)
    return malformed(fmt::format("{} content-length {} exceeds max {} bytes", label, *len, limit));
  // One byte of room past the limit lets the size test below see the excess. With a limit of 10,
  // an 11th byte is still accepted and reported as Malformed; without the extra byte the transfer
  // itself would be aborted there.
  res.limit_received(limit + 1);
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = res.read(buf);
    if (!n) return transport(n.error().message);
    // Zero bytes means the body ended cleanly; a broken transfer arrives as an error instead.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (out.size() > limit) return malformed(fmt::format("{} body exceeded max {} bytes", label, limit));
  }
}

WireResult<std::string> read_body_text(Response& res, std::uint64_t limit) {
  auto bytes = read_body(res, limit, "response");
  if (!bytes) return wire_fail(bytes.error());
  return utf8_lossy(*bytes);
}

WireError relay_error_from_text(std::uint16_t status, const std::string& text) {
  if (auto env = parse_error_envelope(text)) return wire_error::Relay{status, env->code, env->message};
  return wire_error::RelayUnparseable{status, keep_error_body(text)};
}

WireError error_from_response(Response& res) {
  std::uint16_t status = res.status();
  if (status == 429 || status == 503) return wire_error::Throttled{parse_retry_after(res.headers())};
  auto text = read_body_text(res, kMaxControlBody);
  // If the body cannot be read, that second failure is dropped so that the caller still learns the
  // status.
  return relay_error_from_text(status, text ? *text : std::string());
}

// Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23. Upper-case digits are
// refused; version and variant digits are not checked.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {
// Quotes a refused value for an error message. The cut at 80 bytes may split a character, so the
// UTF-8 repair comes after it; dump() throws on invalid UTF-8. JSON quoting also escapes line
// breaks, which keeps the message on one line.
std::string shown(std::string_view v) {
  std::string s = nlohmann::json(utf8_lossy(v.substr(0, 80))).dump();
  return v.size() > 80 ? s + "…" : s;
}
}  // namespace

// A refusal is reported as Transport although nothing was sent.
WireResult<void> check_uuid_value(std::string_view value, std::string_view what) {
  if (!is_uuid_text(value))
    return transport(fmt::format("refusing {} {}: not a lower-case hyphenated UUID", what, shown(value)));
  return {};
}

WireResult<void> check_hex64_value(std::string_view value, std::string_view what) {
  bool good = value.size() == 64 &&
              std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!good) return transport(fmt::format("refusing {} {}: not 64 lower-case hex digits", what, shown(value)));
  return {};
}

}  // namespace velbrin::sync::wire
