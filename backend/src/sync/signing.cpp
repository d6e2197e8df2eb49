/*
 * Builds the text a device signs for a relay request and returns the values to send with it. The
 * signing calls differ in what the caller supplies: sign_request draws timestamp and nonce itself,
 * sign_canonical takes them, and sign_request_digest takes a ready body digest. They all end in
 * sign_digest, and canonical_string shares its layout through canonical_text, so a verifier can
 * rebuild the same bytes.
 */
#include "sync/signing.h"

#include <chrono>

#include "encoding/base64.h"
#include "encoding/hex.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::signing {

std::string timestamp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned casts below.
  if (since.count() < 0) return "0";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second is left here: 1.234567 s gives 1 * 1000 + 234567000 / 1000000 =
  // 1234, rounded down.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(secs.count()) * 1000 + static_cast<unsigned __int128>(nanos.count() / 1000000);
  // Far below 2^64 for any real clock; written through 64 bits.
  return std::to_string(static_cast<std::uint64_t>(ms));
}

std::string new_nonce() {
  std::uint8_t n[16];
  primitives::random_bytes(n);
  return encoding::hex_encode(n);
}

namespace {

std::string canonical_text(std::string_view method, std::string_view device_id, std::string_view path,
                           std::string_view timestamp, std::string_view nonce, std::string_view digest) {
  std::string out;
  // The 5 is for the line feeds between the six fields. Nothing is escaped, so the fields
  // themselves must not contain one.
  out.reserve(method.size() + device_id.size() + path.size() + timestamp.size() + nonce.size() + digest.size() + 5);
  out.append(method).push_back('\n');
  out.append(device_id).push_back('\n');
  out.append(path).push_back('\n');
  out.append(timestamp).push_back('\n');
  out.append(nonce).push_back('\n');
  out.append(digest);
  return out;
}

SignedHeaders sign_digest(const keys::DeviceKeys& device, std::string_view method, std::string_view path,
                          std::string_view timestamp, std::string_view nonce, std::string_view body_sha256_hex) {
  SignedHeaders h;
  // Set first because the signed text is built from this very string, so the header and the
  // signature carry the same spelling.
  h.device_id = device.device_id.to_string();
  const std::string text = canonical_text(method, h.device_id, path, timestamp, nonce, body_sha256_hex);
  const auto sig = device.device_sign.sign(primitives::as_bytes(text));
  h.timestamp = std::string(timestamp);
  h.nonce = std::string(nonce);
  h.signature = encoding::base64_encode(sig);
  return h;
}

}  // namespace

std::string canonical_string(std::string_view method, std::string_view device_id, std::string_view path,
                             std::string_view timestamp, std::string_view nonce, std::span<const std::uint8_t> body) {
  return canonical_text(method, device_id, path, timestamp, nonce, primitives::sha256_hex(body));
}

SignedHeaders sign_canonical(const keys::DeviceKeys& device, std::string_view method, std::string_view path,
                             std::string_view timestamp, std::string_view nonce, std::span<const std::uint8_t> body) {
  return sign_digest(device, method, path, timestamp, nonce, primitives::sha256_hex(body));
}

SignedHeaders sign_request(const keys::DeviceKeys& device, std::string_view method, std::string_view path,
                           std::span<const std::uint8_t> body) {
  // The temporary timestamp and nonce live until this call returns, and sign_digest copies them
  // into the result, so no view outlasts its text.
  return sign_canonical(device, method, path, timestamp_now(), new_nonce(), body);
}

SignedHeaders sign_request_digest(const keys::DeviceKeys& device, std::string_view method, std::string_view path,
                                  std::string_view body_sha256_hex) {
  // The digest is signed as given, without a check of its length or case.
  return sign_digest(device, method, path, timestamp_now(), new_nonce(), body_sha256_hex);
}

}  // namespace velbrin::sync::signing
