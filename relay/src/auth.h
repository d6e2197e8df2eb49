// Request authentication: which enrolled device made a signed request. The four signed values
// come from the headers X-Device-Id, X-Timestamp, X-Nonce and X-Sig (or, for the live stream,
// from its query); the device must belong to the account, be active, sign within the time window
// with a fresh nonce, and its signature must hold over the canonical text of the request.
//
//   TRY(signed_req, signed_by_headers(req, opt.prefix));
//   TRY(device, check_signed(*store, &per_device_limit, uid, signed_req, now_ms()));
//
// A request refused by the check changes nothing: the nonce is recorded, and the device's rate
// budget spent, only once the signature holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "relay/src/rate_limit.h"
#include "relay/src/store.h"

namespace velbrin::relay {

// How far a signed timestamp may be from the relay's clock, either way.
inline constexpr std::int64_t kSignatureWindowMs = 300'000;

struct SignedValues {
  std::string device_id;
  std::string timestamp;
  std::string nonce;
  std::string signature;
};

// What the device signed: the method, the path as signed (with its query), the body bytes, or
// for a body that was streamed to a file rather than held, its SHA-256 in lower-case hex.
struct SignedRequest {
  std::string method;
  std::string path;
  std::string_view body;
  SignedValues values;
  std::optional<std::string> body_sha256;
};

// The text a device signs, from the body's SHA-256 (lower-case hex) rather than the body itself;
// the same text as sync::signing::canonical_string over that body.
[[nodiscard]] std::string canonical_text_for_digest(std::string_view method, std::string_view device_id,
                                                    std::string_view path, std::string_view timestamp,
                                                    std::string_view nonce, std::string_view body_sha256);

// The request target as the client signed it: the raw target without the configured prefix; none
// when the target does not start with the prefix.
[[nodiscard]] std::optional<std::string> signed_target(std::string_view raw_target, std::string_view prefix);

// Header rules: each of the four headers exactly once (401 `bad_signature` "missing X-…").
[[nodiscard]] Outcome<SignedRequest> signed_by_headers(const httplib::Request& req, std::string_view prefix);

// The live stream's query: device_id, timestamp, nonce and sig each exactly once, sig last; the
// signed path is the raw target before "&sig=", and sig is taken percent-decoded.
[[nodiscard]] Outcome<SignedRequest> signed_by_query(const httplib::Request& req, std::string_view prefix);

// The check, in order: a device (401 `unknown_device`) of the account when one is named (403
// `forbidden`), not revoked (403 `device_revoked`); a timestamp in decimal milliseconds within the
// window (401 `stale_timestamp`); a nonce of 32 lower-case hex digits and a signature of 64 bytes
// of canonical base64 (401 `bad_signature`); the signature over the canonical text (401
// `bad_signature`); then the nonce, recorded until the window has passed (401 `replayed_nonce`
// when it was already used); then one token of the device's budget when a limiter is given (429
// `rate_limited`).
[[nodiscard]] Outcome<DeviceRow> check_signed(Store& store, RateLimiter* per_device,
                                              const std::optional<std::string>& user_id, const SignedRequest& r,
                                              std::int64_t now_ms);

// The part of that check that needs no body, in the same order and with the same refusals: the
// device, its account and revocation, the timestamp window, the nonce and signature forms. It
// records nothing; a request that passes it still goes through check_signed once its body is in.
[[nodiscard]] Outcome<DeviceRow> check_signed_head(Store& store, const std::optional<std::string>& user_id,
                                                   const SignedValues& s, std::int64_t now_ms);

// authorized_sig, which admits a device to an account: the account's Ed25519 signature over the
// 32 bytes of the device's signing key (both keys and the signature in base64).
[[nodiscard]] bool device_authorized(const std::string& user_sign_pub, const std::string& device_sign_pub,
                                     const std::string& sig);

}  // namespace velbrin::relay
