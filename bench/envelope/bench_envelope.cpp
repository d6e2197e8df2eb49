// Envelope seal and open per second (HKDF subkey per identifier, XChaCha20-Poly1305 with the
// identifier as associated data, the output allocated per call) against bare libsodium
// XChaCha20-Poly1305 encrypt/decrypt of the same bytes with a fixed key into a reused buffer, in
// the same run. Rounds alternate between the two sides and the best round of each counts, so a
// noisy machine moves both figures alike; the ratio envelope/bare is the figure (target >= 0.7).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "sync/envelope.h"
#include "sync/primitives/random.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/uuid.h"

using namespace velbrin::sync;

namespace {

// Calls per second of fn, best of `rounds` rounds of `iters` calls.
double best_rate(const std::function<void()>& fn, int iters) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) fn();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return iters / s;
}

volatile std::uint8_t g_sink;

}  // namespace

int main() {
  primitives::ensure_sodium();
  primitives::Key32 key;
  primitives::random_bytes(key.span());
  const auto id = primitives::Uuid::random_v4();
  std::uint8_t nonce[24];
  primitives::random_bytes(nonce);

  std::printf("envelope: encrypt_op/decrypt_op vs bare XChaCha20-Poly1305 on the same bytes\n");
  bool all_ok = true;
  for (std::size_t size : {std::size_t{1024}, std::size_t{100 * 1024}}) {
    std::vector<std::uint8_t> plain(size);
    primitives::random_bytes(plain);
    const auto sealed = envelope::encrypt_op(key.span(), id.bytes, plain);
    std::vector<std::uint8_t> bare_ct(size + 16), bare_pt(size);
    crypto_aead_xchacha20poly1305_ietf_encrypt(bare_ct.data(), nullptr, plain.data(), size, id.bytes.data(), 16,
                                               nullptr, nonce, key.data());
    const int iters = size <= 1024 ? 20000 : 400;

    auto env_seal = [&] { g_sink = envelope::encrypt_op(key.span(), id.bytes, plain)[20]; };
    auto bare_seal = [&] {
      crypto_aead_xchacha20poly1305_ietf_encrypt(bare_ct.data(), nullptr, plain.data(), size, id.bytes.data(), 16,
                                                 nullptr, nonce, key.data());
      g_sink = bare_ct[4];
    };
    auto env_open = [&] {
      auto o = envelope::decrypt_op(key.span(), sealed);
      if (!o) std::abort();
      g_sink = o->plaintext[0];
    };
    auto bare_open = [&] {
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(bare_pt.data(), nullptr, nullptr, bare_ct.data(), bare_ct.size(),
                                                     id.bytes.data(), 16, nonce, key.data()) != 0) {
        std::abort();
      }
      g_sink = bare_pt[0];
    };
    double es = 0, bs = 0, eo = 0, bo = 0;
    for (int round = 0; round < 7; ++round) {
      es = std::max(es, best_rate(env_seal, iters));
      bs = std::max(bs, best_rate(bare_seal, iters));
      eo = std::max(eo, best_rate(env_open, iters));
      bo = std::max(bo, best_rate(bare_open, iters));
    }
    const double rs = es / bs, ro = eo / bo;
    all_ok = all_ok && rs >= 0.7 && ro >= 0.7;
    std::printf("  %6zu B  seal %10.0f/s  bare %10.0f/s  ratio %.2f   open %10.0f/s  bare %10.0f/s  ratio %.2f\n",
                size, es, bs, rs, eo, bo, ro);
  }
  std::printf("  target ratio >= 0.70: %s\n", all_ok ? "met" : "NOT met");
  return 0;
}
