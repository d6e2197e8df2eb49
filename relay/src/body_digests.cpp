#include "relay/src/body_digests.h"

#include <cstdint>

#include "encoding/hex.h"

namespace velbrin::relay {

BodyDigests::BodyDigests() {
  crypto_hash_sha256_init(&sha_);
  blake3_hasher_init(&b3_);
}

void BodyDigests::add(const char* data, std::size_t n) {
  crypto_hash_sha256_update(&sha_, reinterpret_cast<const unsigned char*>(data), n);
  blake3_hasher_update(&b3_, data, n);
}

void BodyDigests::finish(std::string& sha256_hex, std::string& blake3_hex) {
  std::uint8_t d[32];
  crypto_hash_sha256_final(&sha_, d);
  sha256_hex = encoding::hex_encode(d);
  blake3_hasher_finalize(&b3_, d, sizeof d);
  blake3_hex = encoding::hex_encode(d);
}

}  // namespace velbrin::relay
