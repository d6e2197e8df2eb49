// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on libsodium, and BLAKE3 on its official C
// sources.
//
//   auto prk = hkdf_extract({}, seed);                // empty salt = 32 zero bytes (RFC 5869)
//   Key32 k;  hkdf_expand(prk, info, k.span());       // true unless out is over 8160 bytes
//   auto tag = hmac_sha256(key, message);
//   auto id = blake3_hex(sealed_bytes);               // 64 lower-case hex digits
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::primitives {

using Digest32 = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[nodiscard]] Digest32 sha256(std::span<const std::uint8_t> data);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> data);

// Any key length (keys longer than the 64-byte block are hashed first, as RFC 2104 says).
[[nodiscard]] Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-Extract: PRK = HMAC-SHA256(salt, ikm). An empty salt means 32 zero bytes; HMAC pads the key
// with zeros to its block, so both give the same PRK.
[[nodiscard]] Key32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// HKDF-Expand into out; false (and out zeroed) when out is longer than 255 * 32 = 8160 bytes.
[[nodiscard]] bool hkdf_expand(const Key32& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Extract with the given salt, then expand 32 bytes (the shape every key here is derived in).
[[nodiscard]] Key32 hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                   std::span<const std::uint8_t> info);

// SHA-256 of bytes given in pieces, in order (the same digest as sha256 of them joined).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::span<const std::uint8_t> piece);
  [[nodiscard]] Digest32 finish();  // once

 private:
  struct State;
  State* state_;
};

// BLAKE3 of bytes given in pieces, in order.
class Blake3Stream {
 public:
  Blake3Stream();
  ~Blake3Stream();
  Blake3Stream(const Blake3Stream&) = delete;
  Blake3Stream& operator=(const Blake3Stream&) = delete;
  void add(std::span<const std::uint8_t> piece);
  [[nodiscard]] Digest32 finish();  // once

 private:
  struct State;
  State* state_;
};

// BLAKE3 in its default hashing mode, 32-byte output.
[[nodiscard]] Digest32 blake3(std::span<const std::uint8_t> data);
[[nodiscard]] std::string blake3_hex(std::span<const std::uint8_t> data);

}  // namespace velbrin::sync::primitives
