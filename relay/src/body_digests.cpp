/*
 * Runs libcrypto's SHA-256 and BLAKE3 side by side over the same bytes. The two states share
 * nothing, which is what lets them be fed separately.
 */
#include "relay/src/body_digests.h"

#include <cstdint>
#include <new>

#include "encoding/hex.h"

namespace velbrin::relay {

BodyDigests::BodyDigests() : sha_(EVP_MD_CTX_new()) {
  if (sha_ == nullptr || EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  blake3_hasher_init(&b3_);
}

BodyDigests::~BodyDigests() { EVP_MD_CTX_free(sha_); }

void BodyDigests::add(const char* data, std::size_t n) {
  add_sha256(data, n);
  add_blake3(data, n);
}

void BodyDigests::add_sha256(const char* data, std::size_t n) { EVP_DigestUpdate(sha_, data, n); }

void BodyDigests::add_blake3(const char* data, std::size_t n) { blake3_hasher_update(&b3_, data, n); }

// Call it once, after the last piece: the SHA-256 context takes no more data once finalized. Both
// digests are 32 bytes, so one buffer serves each in turn.
void BodyDigests::finish(std::string& sha256_hex, std::string& blake3_hex) {
  std::uint8_t d[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha_, d, &len);
  sha256_hex = encoding::hex_encode(d);
  blake3_hasher_finalize(&b3_, d, sizeof d);
  blake3_hex = encoding::hex_encode(d);
}

}  // namespace velbrin::relay
