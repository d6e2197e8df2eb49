#include "sync/envelope.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

// The SHA256_* block interface is marked deprecated in OpenSSL 3 in favour of EVP, whose per-call
// set-up would cost more than the two compressions it replaces here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::envelope {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

constexpr std::uint8_t kZeroNonce[24] = {};

// The subkey is HKDF-Expand(PRK, label || id || 0x01) with PRK = HKDF-Extract(zero salt, content
// key). Both the PRK and the HMAC pads keyed with it depend on the content key alone, and the
// upload and pull passes open many envelopes under one key in a row, so each thread keeps the
// HMAC state of the last content key it used: one envelope then costs two SHA-256 compressions
// instead of eight. Those two run on OpenSSL's SHA-256 block function, which uses the CPU's
// SHA instructions where they exist (libsodium's is portable C and costs a third of a 1 KB seal
// on its own). The cached state is secret; it is wiped when replaced and when the thread ends.
class SubkeyState {
 public:
  ~SubkeyState() { clear(); }

  primitives::Key32 derive(std::span<const std::uint8_t, 32> content_key, std::span<const std::uint8_t, kIdSize> id) {
    if (!valid_ || sodium_memcmp(key_.data(), content_key.data(), 32) != 0) rekey(content_key);
    std::uint8_t msg[labels::kEnvelopeSubkey.size() + kIdSize + 1];
    std::memcpy(msg, labels::kEnvelopeSubkey.data(), labels::kEnvelopeSubkey.size());
    std::memcpy(msg + labels::kEnvelopeSubkey.size(), id.data(), kIdSize);
    msg[sizeof msg - 1] = 1;  // HKDF's block counter: one 32-byte block
    SHA256_CTX ctx = inner_;
    primitives::Key32 inner_hash;
    SHA256_Update(&ctx, msg, sizeof msg);
    SHA256_Final(inner_hash.data(), &ctx);
    ctx = outer_;
    primitives::Key32 out;
    SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
    SHA256_Final(out.data(), &ctx);
    primitives::secure_wipe(&ctx, sizeof ctx);
    return out;
  }

 private:
  void rekey(std::span<const std::uint8_t, 32> content_key) {
    clear();
    const primitives::Key32 prk = primitives::hkdf_extract({}, content_key);
    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = static_cast<std::uint8_t>((i < 32 ? prk[i] : 0) ^ 0x36);
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = static_cast<std::uint8_t>((i < 32 ? prk[i] : 0) ^ 0x5c);
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
    primitives::secure_wipe(pad, sizeof pad);
    std::copy(content_key.begin(), content_key.end(), key_.data());
    valid_ = true;
  }
  void clear() {
    primitives::secure_wipe(&inner_, sizeof inner_);
    primitives::secure_wipe(&outer_, sizeof outer_);
    primitives::secure_wipe(key_.data(), key_.size());
    valid_ = false;
  }
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
  primitives::Key32 key_;
  bool valid_ = false;
};

primitives::Key32 subkey(std::span<const std::uint8_t, 32> content_key, std::span<const std::uint8_t, kIdSize> id) {
  thread_local SubkeyState state;
  return state.derive(content_key, id);
}

}  // namespace

std::string_view display(EnvelopeError e) {
  switch (e) {
    case EnvelopeError::Truncated: return "ciphertext shorter than op_id prefix";
    case EnvelopeError::Aead: return "aead authentication failed (wrong key, flipped op_id, or corrupted ciphertext)";
  }
  return "";
}

std::string_view debug_name(EnvelopeError e) { return e == EnvelopeError::Truncated ? "Truncated" : "Aead"; }

std::vector<std::uint8_t> encrypt_op(std::span<const std::uint8_t, 32> content_key,
                                     std::span<const std::uint8_t, kIdSize> id,
                                     std::span<const std::uint8_t> plaintext) {
  primitives::ensure_sodium();
  const primitives::Key32 key = subkey(content_key, id);  // wiped when it leaves scope
  std::vector<std::uint8_t> out(kIdSize + plaintext.size() + kTagSize);
  std::memcpy(out.data(), id.data(), kIdSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kIdSize, nullptr, plaintext.data(), plaintext.size(),
                                             id.data(), kIdSize, nullptr, kZeroNonce, key.data());
  return out;
}

// XChaCha20-Poly1305 (libsodium's _ietf construction) taken apart so that it can go a piece at a
// time: HChaCha20 of the subkey and the nonce's first 16 bytes is the ChaCha20 key; the IETF
// ChaCha20 nonce is four zero bytes and the nonce's last 8; keystream block 0 keys Poly1305 and
// blocks from 1 on encrypt; the tag covers aad, pad, ciphertext, pad, and both lengths (64-bit
// little-endian). The bytes are those of crypto_aead_xchacha20poly1305_ietf_encrypt.
bool encrypt_op_into(std::span<const std::uint8_t, 32> content_key, std::span<const std::uint8_t, kIdSize> id,
                     std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, std::size_t piece,
                     const std::function<void(std::size_t)>& sealed) {
  static_assert(kIdSize % 16 == 0);  // the aad needs no padding
  constexpr std::size_t kBlock = 64;
  if (out.size() != sealed_size(plaintext.size())) return false;
  // The 32-bit block counter starts at 1.
  if (plaintext.size() / kBlock >= 0xFFFFFFFFull) return false;
  primitives::ensure_sodium();
  piece = std::max<std::size_t>(kBlock, piece / kBlock * kBlock);
  primitives::Key32 stream_key;
  {
    const primitives::Key32 key = subkey(content_key, id);
    crypto_core_hchacha20(stream_key.data(), kZeroNonce, key.data(), nullptr);
  }
  std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::memcpy(nonce + 4, kZeroNonce + 16, 8);
  crypto_onetimeauth_poly1305_state mac;
  {
    std::uint8_t block0[kBlock] = {};
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce, stream_key.data());
    crypto_onetimeauth_poly1305_init(&mac, block0);
    primitives::secure_wipe(block0, sizeof block0);
  }
  crypto_onetimeauth_poly1305_update(&mac, id.data(), kIdSize);
  std::memcpy(out.data(), id.data(), kIdSize);
  sealed(kIdSize);
  std::uint8_t* cipher = out.data() + kIdSize;
  const std::size_t len = plaintext.size();
  // From two pieces on, Poly1305 runs on a thread of its own a piece behind the keystream, which
  // costs about as much: the seal then takes about the time of one of the two.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t ready = 0;  // ciphertext bytes written
  } progress;
  std::future<void> mac_aside;
  if (len >= 2 * piece) {
    try {
      mac_aside = std::async(std::launch::async, [&] {
        for (std::size_t done = 0; done < len;) {
          std::size_t upto = 0;
          {
            std::unique_lock lk(progress.mu);
            progress.cv.wait(lk, [&] { return progress.ready > done; });
            upto = progress.ready;
          }
          crypto_onetimeauth_poly1305_update(&mac, cipher + done, upto - done);
          done = upto;
        }
      });
    } catch (const std::system_error&) {
      // no thread to be had: each piece is authenticated here
    }
  }
  for (std::size_t at = 0; at < len; at += piece) {
    const std::size_t n = std::min(piece, len - at);
    crypto_stream_chacha20_ietf_xor_ic(cipher + at, plaintext.data() + at, n, nonce,
                                       static_cast<std::uint32_t>(1 + at / kBlock), stream_key.data());
    if (mac_aside.valid()) {
      {
        std::lock_guard lk(progress.mu);
        progress.ready = at + n;
      }
      progress.cv.notify_one();
    } else {
      crypto_onetimeauth_poly1305_update(&mac, cipher + at, n);
    }
    sealed(kIdSize + at + n);
  }
  if (mac_aside.valid()) mac_aside.get();
  static constexpr std::uint8_t kPad[16] = {};
  crypto_onetimeauth_poly1305_update(&mac, kPad, (16 - plaintext.size() % 16) % 16);
  std::uint8_t lengths[16];
  const std::uint64_t lens[2] = {kIdSize, plaintext.size()};
  for (int i = 0; i < 16; ++i) lengths[i] = static_cast<std::uint8_t>(lens[i / 8] >> (8 * (i % 8)));
  crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(&mac, cipher + plaintext.size());
  primitives::secure_wipe(&mac, sizeof mac);
  sealed(out.size());
  return true;
}

std::expected<OpenedEnvelope, EnvelopeError> decrypt_op(std::span<const std::uint8_t, 32> content_key,
                                                        std::span<const std::uint8_t> sealed) {
  primitives::ensure_sodium();
  if (sealed.size() < kIdSize) return std::unexpected(EnvelopeError::Truncated);
  OpenedEnvelope opened;
  std::memcpy(opened.id.data(), sealed.data(), kIdSize);
  const auto body = sealed.subspan(kIdSize);
  if (body.size() < kTagSize) return std::unexpected(EnvelopeError::Aead);
  const primitives::Key32 key = subkey(content_key, opened.id);
  opened.plaintext.resize(body.size() - kTagSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.plaintext.data(), nullptr, nullptr, body.data(), body.size(),
                                                 opened.id.data(), kIdSize, kZeroNonce, key.data()) != 0) {
    return std::unexpected(EnvelopeError::Aead);
  }
  return opened;
}

}  // namespace velbrin::sync::envelope
