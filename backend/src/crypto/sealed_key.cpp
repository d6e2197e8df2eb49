/*
 * Packs a key into one authenticated buffer and unpacks it again, and turns the seal key into text
 * and back. Sealing writes header, nonce and box into a string sized up front; opening walks the
 * same offsets after checking the length, and gives no value unless the tag verifies.
 */
#include "crypto/sealed_key.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "encoding/hex.h"
#include "sync/primitives/random.h"

namespace velbrin::crypto {

namespace {

constexpr std::array<unsigned char, 4> kMagic = {0xFF, 'v', 'k', 0x01};
constexpr std::size_t kNonce = crypto_secretbox_xchacha20poly1305_NONCEBYTES;
constexpr std::size_t kTag = crypto_secretbox_xchacha20poly1305_MACBYTES;
static_assert(kNonce == 24 && kTag == 16);
static_assert(crypto_secretbox_xchacha20poly1305_KEYBYTES == SealKey::size());

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SealKey new_seal_key() {
  SealKey k;
  sync::primitives::random_bytes(k.span());
  return k;
}

std::string seal_key(const SealKey& seal, std::string_view key) {
  sync::primitives::ensure_sodium();
  // For a 32-byte key this is 4 + 24 + 32 + 16 = 76 bytes; an empty key still gives 44, the least
  // that unseal_key accepts.
  std::string out(kMagic.size() + kNonce + key.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), p);
  unsigned char* nonce = p + kMagic.size();
  randombytes_buf(nonce, kNonce);
  crypto_secretbox_xchacha20poly1305_easy(nonce + kNonce, bytes(key), key.size(), nonce, seal.data());
  return out;
}

bool is_sealed(std::string_view content) {
  return content.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes(content));
}

std::optional<std::string> unseal_key(const SealKey& seal, std::string_view content) {
  // The length check must come before the subtractions below: under 44 bytes they would wrap
  // around as unsigned values. At exactly 44 the key is empty, which still counts as a success if
  // the tag verifies.
  if (!is_sealed(content) || content.size() < kMagic.size() + kNonce + kTag) return std::nullopt;
  sync::primitives::ensure_sodium();
  const unsigned char* nonce = bytes(content) + kMagic.size();
  const unsigned char* boxed = nonce + kNonce;
  const std::size_t boxed_len = content.size() - kMagic.size() - kNonce;
  std::string key(boxed_len - kTag, '\0');
  if (crypto_secretbox_xchacha20poly1305_open_easy(reinterpret_cast<unsigned char*>(key.data()), boxed, boxed_len,
                                                   nonce, seal.data()) != 0) {
    return std::nullopt;  // nothing was written into key: the tag is checked first
  }
  return key;
}

std::string seal_key_text(const SealKey& seal) { return encoding::hex_encode(seal.span()); }

std::optional<SealKey> parse_seal_key(std::string_view text) {
  if (!encoding::is_lower_hex64(text)) return std::nullopt;
  SealKey k;
  // A true result from the decoder means an error, so the test is not inverted.
  if (encoding::hex_decode_into(text, k.span())) return std::nullopt;
  return k;
}

}  // namespace velbrin::crypto
