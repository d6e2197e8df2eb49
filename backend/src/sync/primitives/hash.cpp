/*
 * Hashes, authenticates and derives keys from byte spans. One-shot and streamed SHA-256 try
 * libcrypto first and fall back to libsodium, while the HMAC and HKDF functions always use
 * libsodium. HKDF runs in two steps: extract turns salt and key material into a PRK, expand
 * stretches that into output blocks, and hkdf_sha256_32 chains both. The stream classes keep their
 * hasher in a heap State that their constructor makes and their destructor frees; pieces are added
 * in order, then finish is called once.
 */
#include "sync/primitives/hash.h"

#include <algorithm>

#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "encoding/hex.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::primitives {

// SHA-256 of bulk data (attachments, request bodies) comes from libcrypto, which uses the CPU's
// SHA instructions where it has them: about ten times libsodium's portable code on 20 MB.
Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out;
  unsigned int len = 0;
  // Both a failed call and an unexpected digest length lead to the libsodium path, which
  // overwrites whatever out holds.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    ensure_sodium();
    crypto_hash_sha256(out.data(), data.data(), data.size());
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return encoding::hex_encode(sha256(data)); }

// libcrypto's context, or libsodium's state when libcrypto could not make one (as sha256 falls
// back above).
struct Sha256Stream::State {
  EVP_MD_CTX* evp = nullptr;
  crypto_hash_sha256_state sodium{};
};

Sha256Stream::Sha256Stream() : state_(new State) {
  state_->evp = EVP_MD_CTX_new();
  // A context that was made but could not be initialised is freed and nulled, because add() and
  // finish() choose the library by testing evp for null.
  if (state_->evp && EVP_DigestInit_ex(state_->evp, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->evp);
    state_->evp = nullptr;
  }
  if (!state_->evp) {
    ensure_sodium();
    crypto_hash_sha256_init(&state_->sodium);
  }
}

Sha256Stream::~Sha256Stream() {
  // Freeing a null context does nothing, so this line serves the libsodium case too.
  EVP_MD_CTX_free(state_->evp);
  delete state_;
}

void Sha256Stream::add(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (state_->evp) EVP_DigestUpdate(state_->evp, piece.data(), piece.size());
  else crypto_hash_sha256_update(&state_->sodium, piece.data(), piece.size());
}

Digest32 Sha256Stream::finish() {
  Digest32 out;
  unsigned int len = 0;
  if (state_->evp) EVP_DigestFinal_ex(state_->evp, out.data(), &len);
  else crypto_hash_sha256_final(&state_->sodium, out.data());
  return out;
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state is derived from the key, so it is cleared before the stack frame is given up.
  secure_wipe(&st, sizeof st);
  return out;
}

Key32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  ensure_sodium();
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  Key32 prk;
  crypto_auth_hmacsha256_final(&st, prk.data());
  secure_wipe(&st, sizeof st);
  return prk;
}

bool hkdf_expand(const Key32& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The block counter is a single byte that starts at 1, so 255 blocks of 32 bytes is the most it
  // can number.
  if (out.size() > 255 * 32) {
    secure_wipe(out.data(), out.size());
    return false;
  }
  SecretArray<32> t;
  std::size_t t_len = 0;
  std::size_t done = 0;
  // With exactly 8160 bytes the counter wraps to 0 only after block 255, when done already equals
  // out.size() and the loop ends.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // T(i) = HMAC(PRK, T(i-1) || info || i)
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // t_len is 0 in the first round, so T(0) enters as the empty string; later rounds feed in the
    // whole previous block.
    crypto_auth_hmacsha256_update(&st, t.data(), t_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    secure_wipe(&st, sizeof st);
    t_len = 32;
    // The last block may be cut: 42 bytes take 32 from the first block and 10 from the second.
    const std::size_t take = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(t.data(), take, out.data() + done);
    done += take;
  }
  return true;
}

Key32 hkdf_sha256_32(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                     std::span<const std::uint8_t> info) {
  const Key32 prk = hkdf_extract(salt, ikm);
  Key32 out;
  (void)hkdf_expand(prk, info, out.span());  // 32 bytes is always within the limit
  return out;
}

Digest32 blake3(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string blake3_hex(std::span<const std::uint8_t> data) { return encoding::hex_encode(blake3(data)); }

struct Blake3Stream::State {
  blake3_hasher h;
};

Blake3Stream::Blake3Stream() : state_(new State) { blake3_hasher_init(&state_->h); }
Blake3Stream::~Blake3Stream() { delete state_; }

void Blake3Stream::add(std::span<const std::uint8_t> piece) {
  blake3_hasher_update(&state_->h, piece.data(), piece.size());
}

Digest32 Blake3Stream::finish() {
  Digest32 out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

}  // namespace velbrin::sync::primitives
