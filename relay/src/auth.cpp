/*
 * Turns an HTTP request into the values a device signed, then decides whether that device really
 * sent it. The header and query readers both yield a SignedRequest, which check_signed takes
 * through the form checks of check_signed_head, the signature, the nonce and the rate budget, in
 * that order. The store supplies the device row and remembers nonces, and it is written to only
 * after the signature has verified. Each failure returns at once as a refusal with its own status
 * and code.
 */
#include "relay/src/auth.h"

#include <algorithm>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "sync/primitives/hash.h"
#include "sync/signing.h"

namespace velbrin::relay {

// Searching from position 0 only makes rfind a starts-with test. With the prefix "/relay",
// "/relay/v1/x" becomes "/v1/x" and "/v1/x" gives none; an empty prefix leaves the target as it
// is.
std::optional<std::string> signed_target(std::string_view raw_target, std::string_view prefix) {
  if (!prefix.empty()) {
    if (raw_target.rfind(prefix, 0) != 0) return std::nullopt;
    raw_target.remove_prefix(prefix.size());
  }
  return std::string(raw_target);
}

// Five parts each end in a newline and the digest ends the text without one, so adding a final
// newline would invalidate the signatures.
std::string canonical_text_for_digest(std::string_view method, std::string_view device_id, std::string_view path,
                                      std::string_view timestamp, std::string_view nonce, std::string_view body_sha256) {
  std::string out;
  for (std::string_view part : {method, device_id, path, timestamp, nonce}) out.append(part).push_back('\n');
  out.append(body_sha256);
  return out;
}

Outcome<SignedRequest> signed_by_headers(const httplib::Request& req, std::string_view prefix) {
  auto target = signed_target(req.target, prefix);
  if (!target) return refuse(404, "not_found", "no such endpoint");
  for (const char* h : {"X-Device-Id", "X-Timestamp", "X-Nonce", "X-Sig"})
    if (req.get_header_value_count(h) != 1) return refuse(401, "bad_signature", std::string("missing ") + h);
  // The body is only viewed, not copied, so req must outlive the returned SignedRequest.
  return SignedRequest{req.method, std::move(*target), req.body,
                       SignedValues{req.get_header_value("X-Device-Id"), req.get_header_value("X-Timestamp"),
                                    req.get_header_value("X-Nonce"), req.get_header_value("X-Sig")},
                       std::nullopt};
}

Outcome<SignedRequest> signed_by_query(const httplib::Request& req, std::string_view prefix) {
  auto target = signed_target(req.target, prefix);
  if (!target) return refuse(404, "not_found", "no such endpoint");
  auto cut = target->find("&sig=");
  if (cut == std::string::npos) return refuse(401, "bad_signature", "missing sig");
  for (const char* k : {"device_id", "timestamp", "nonce", "sig"})
    if (req.get_param_value_count(k) != 1) return refuse(401, "bad_signature", std::string("missing ") + k);
  return SignedRequest{req.method, target->substr(0, cut), req.body,
                       SignedValues{req.get_param_value("device_id"), req.get_param_value("timestamp"),
                                    req.get_param_value("nonce"), req.get_param_value("sig")},
                       std::nullopt};
}

// Form checks that need no store come after the device lookup, except the id's own form, which is
// tested before it is used as a lookup key. Without a user_id the account comparison is skipped
// and the caller takes the account from the returned row.
Outcome<DeviceRow> check_signed_head(Store& store, const std::optional<std::string>& user_id, const SignedValues& s,
                                     std::int64_t now) {
  if (!is_uuid_text(s.device_id)) return refuse(401, "unknown_device", "X-Device-Id is not a device id");
  TRY(dev, store.find_device(s.device_id));
  if (!dev) return refuse(401, "unknown_device", "unknown device");
  if (user_id && dev->user_id != *user_id) return refuse(403, "forbidden", "device does not belong to this account");
  if (dev->revoked_at) return refuse(403, "device_revoked", "this device was revoked");
  auto ts = parse_i64(s.timestamp);
  // Each time has one accepted spelling: "0" and "1500" pass this test, while "+1500" and "01500"
  // are refused although they parse to a number.
  if (!ts || s.timestamp.empty() || s.timestamp[0] == '+' || s.timestamp[0] == '-' ||
      (s.timestamp.size() > 1 && s.timestamp[0] == '0'))
    return refuse(401, "stale_timestamp", "timestamp is not a decimal millisecond count");
  // Both ends are included: with now at 1,000,000, timestamps from 700,000 to 1,300,000 pass.
  if (*ts < now - kSignatureWindowMs || *ts > now + kSignatureWindowMs)
    return refuse(401, "stale_timestamp", "timestamp outside the accepted window");
  if (s.nonce.size() != 32 || !std::all_of(s.nonce.begin(), s.nonce.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return refuse(401, "bad_signature", "nonce is not 32 lower-case hex digits");
  // 64 bytes make 22 base64 groups of 4 characters, 88 with padding. Only the form is tested here;
  // the signature itself is verified later from its text.
  auto sig = decode_b64(s.signature, 64);
  if (!sig || s.signature.size() != 88) return refuse(401, "bad_signature", "signature is not 64 bytes of base64");
  return std::move(*dev);
}

Outcome<DeviceRow> check_signed(Store& store, RateLimiter* per_device, const std::optional<std::string>& user_id,
                                const SignedRequest& r, std::int64_t now) {
  const SignedValues& s = r.values;
  TRY(dev, check_signed_head(store, user_id, s, now));
  // The head check has already accepted this text as a number, so dereferencing ts below is sound.
  auto ts = parse_i64(s.timestamp);
  // When a digest is present it decides alone and r.body is ignored; otherwise the body bytes held
  // in the request are hashed.
  std::string text =
      r.body_sha256
          ? canonical_text_for_digest(r.method, s.device_id, r.path, s.timestamp, s.nonce, *r.body_sha256)
          : sync::signing::canonical_string(
                r.method, s.device_id, r.path, s.timestamp, s.nonce,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
  if (!verify_ed25519(dev.device_sign_pub, sync::primitives::as_bytes(text), s.signature))
    return refuse(401, "bad_signature", "signature does not verify");
  // The nonce has to outlast the timestamp: one signed at 1,000,000 is refused as stale after
  // 1,300,000, and its nonce is kept until 1,301,000, leaving no gap for a replay.
  TRY(fresh, store.record_nonce(s.device_id, s.nonce, *ts + kSignatureWindowMs + 1000, now));
  if (!fresh) return refuse(401, "replayed_nonce", "nonce already used");
  // Only a fresh request the device itself signed spends its budget: neither a forged header nor
  // a replay can drain another device's allowance.
  if (per_device)
    if (auto wait = per_device->take("d:" + dev.id))
      return std::unexpected(Refusal{429, "rate_limited", "too many requests", wait});
  return dev;
}

// The signature is verified over the decoded 32 key bytes, not their base64 text; a key that does
// not decode to 32 bytes gives false.
bool device_authorized(const std::string& user_sign_pub, const std::string& device_sign_pub, const std::string& sig) {
  auto dev = decode_b64(device_sign_pub, 32);
  return dev && verify_ed25519(user_sign_pub, *dev, sig);
}

}  // namespace velbrin::relay
