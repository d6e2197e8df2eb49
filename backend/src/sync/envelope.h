// The sealed envelope: 16 identifier bytes in clear, then XChaCha20-Poly1305 ciphertext and tag
// under a per-identifier subkey of an epoch's content key.
//
//   subkey = HKDF-SHA256(salt = none, ikm = content key, info = label || identifier), 32 bytes
//   AEAD   = XChaCha20-Poly1305(subkey, nonce = 24 zero bytes, aad = identifier)
//
// The zero nonce is safe because every subkey seals exactly one message: callers seal each
// operation under its own operation id and each attachment object under a fresh random UUID.
//
//   auto sealed = envelope::encrypt_op(key, op_id, payload);      // 16 + n + 16 bytes
//   auto opened = envelope::decrypt_op(key, sealed);               // id and plaintext, or error
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace velbrin::sync::envelope {

inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kTagSize = 16;

enum class EnvelopeError { Truncated, Aead };
std::string_view display(EnvelopeError e);
std::string_view debug_name(EnvelopeError e);

struct OpenedEnvelope {
  std::array<std::uint8_t, kIdSize> id{};
  std::vector<std::uint8_t> plaintext;
};

[[nodiscard]] std::vector<std::uint8_t> encrypt_op(std::span<const std::uint8_t, 32> content_key,
                                                   std::span<const std::uint8_t, kIdSize> id,
                                                   std::span<const std::uint8_t> plaintext);

inline constexpr std::size_t sealed_size(std::size_t plaintext_bytes) { return kIdSize + plaintext_bytes + kTagSize; }

// encrypt_op's bytes written into `out` (sealed_size(plaintext.size()) bytes, or nothing is
// written and false comes back) one piece of at most `piece` bytes at a time. After each piece,
// `sealed(n)` says that the first n bytes of `out` are final: other threads may read those (a
// large upload hashes them) while the rest is sealed. The last call has n = out.size().
[[nodiscard]] bool encrypt_op_into(std::span<const std::uint8_t, 32> content_key,
                                   std::span<const std::uint8_t, kIdSize> id,
                                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                                   std::size_t piece, const std::function<void(std::size_t)>& sealed);

[[nodiscard]] std::expected<OpenedEnvelope, EnvelopeError> decrypt_op(std::span<const std::uint8_t, 32> content_key,
                                                                      std::span<const std::uint8_t> sealed);

}  // namespace velbrin::sync::envelope
