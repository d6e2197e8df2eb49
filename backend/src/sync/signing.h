// Request signatures: the proof of which enrolled device made a relay request.
//
// The device signs, with its Ed25519 key, six lines joined by "\n" (no final line feed): method,
// device id text, path with query, timestamp (ms), nonce (32 hex digits), and the lower-case hex
// SHA-256 of the body exactly as sent. The relay client sends the four values as X-Device-Id,
// X-Timestamp, X-Nonce and X-Sig, in that order.
//
//   auto h = signing::sign_request(device, "GET", "/v1/users/" + uid + "/ops?since=0", {});
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sync/keys.h"

namespace velbrin::sync::signing {

struct SignedHeaders {
  std::string device_id;  // X-Device-Id
  std::string timestamp;  // X-Timestamp
  std::string nonce;      // X-Nonce
  std::string signature;  // X-Sig: 88 characters of padded base64
};

// Reads the clock (a clock before 1970 signs timestamp 0, which the relay refuses as stale, so
// the caller's back-off takes over instead of the program stopping) and draws a fresh nonce.
[[nodiscard]] SignedHeaders sign_request(const keys::DeviceKeys& device, std::string_view method,
                                         std::string_view path, std::span<const std::uint8_t> body);

// The same for a body whose SHA-256 (64 lower-case hex digits) the caller has taken already, as
// it was made: a large upload hashes its body while sealing it.
[[nodiscard]] SignedHeaders sign_request_digest(const keys::DeviceKeys& device, std::string_view method,
                                                std::string_view path, std::string_view body_sha256_hex);

[[nodiscard]] SignedHeaders sign_canonical(const keys::DeviceKeys& device, std::string_view method,
                                           std::string_view path, std::string_view timestamp, std::string_view nonce,
                                           std::span<const std::uint8_t> body);

[[nodiscard]] std::string canonical_string(std::string_view method, std::string_view device_id,
                                           std::string_view path, std::string_view timestamp,
                                           std::string_view nonce, std::span<const std::uint8_t> body);

// The timestamp text of now: whole seconds * 1000 + nanoseconds / 1,000,000; "0" before 1970.
[[nodiscard]] std::string timestamp_now();
// 16 random bytes as 32 lower-case hex digits.
[[nodiscard]] std::string new_nonce();

}  // namespace velbrin::sync::signing
