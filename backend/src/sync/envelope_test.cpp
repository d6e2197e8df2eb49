#include "sync/envelope.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "encoding/hex.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/random.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/test_tools.h"
#include "sync/primitives/uuid.h"

namespace velbrin::sync::envelope {
namespace {

struct Fixture {
  primitives::Key32 key;
  primitives::Uuid id = primitives::Uuid::random_v4();
  Fixture() { primitives::random_bytes(key.span()); }
};

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Envelope, RoundTripAndSizes) {
  Fixture f;
  const auto empty = encrypt_op(f.key.span(), f.id.bytes, {});
  EXPECT_EQ(empty.size(), 32u);
  auto opened = decrypt_op(f.key.span(), empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_EQ(opened->id, f.id.bytes);

  const auto payload = text(R"({"kind":"line","text":"hello"})");
  const auto sealed = encrypt_op(f.key.span(), f.id.bytes, payload);
  EXPECT_EQ(sealed.size(), 16 + payload.size() + 16);
  EXPECT_TRUE(std::equal(f.id.bytes.begin(), f.id.bytes.end(), sealed.begin()));
  EXPECT_EQ(decrypt_op(f.key.span(), sealed)->plaintext, payload);

  // Another identifier: an unrelated ciphertext, not a shifted copy.
  const auto other = encrypt_op(f.key.span(), primitives::Uuid::random_v4().bytes, payload);
  std::size_t same = 0;
  for (std::size_t i = 16; i < sealed.size(); ++i) same += sealed[i] == other[i];
  EXPECT_LT(same, 10u);
}

// Every region of the envelope, damaged, fails the tag check; short inputs have their own kinds.
TEST(Envelope, TamperTable) {
  Fixture f;
  const auto payload = text("a payload that spans more than one block of the stream cipher.......");
  const auto sealed = encrypt_op(f.key.span(), f.id.bytes, payload);
  const std::size_t positions[] = {0, 7, 15, 16, 40, sealed.size() - 17, sealed.size() - 16, sealed.size() - 1};
  for (std::size_t at : positions) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      auto bad = sealed;
      bad[at] ^= bit;
      auto r = decrypt_op(f.key.span(), bad);
      ASSERT_FALSE(r) << "byte " << at;
      EXPECT_EQ(r.error(), EnvelopeError::Aead) << "byte " << at;
    }
  }
  auto swapped = sealed;
  const auto other_id = primitives::Uuid::random_v4();
  std::copy(other_id.bytes.begin(), other_id.bytes.end(), swapped.begin());
  EXPECT_EQ(decrypt_op(f.key.span(), swapped).error(), EnvelopeError::Aead);

  primitives::Key32 other_key;
  primitives::random_bytes(other_key.span());
  EXPECT_EQ(decrypt_op(other_key.span(), sealed).error(), EnvelopeError::Aead);

  EXPECT_EQ(decrypt_op(f.key.span(), std::span(sealed).first(15)).error(), EnvelopeError::Truncated);
  EXPECT_EQ(decrypt_op(f.key.span(), std::span(sealed).first(16)).error(), EnvelopeError::Aead);
  EXPECT_EQ(decrypt_op(f.key.span(), std::span(sealed).first(31)).error(), EnvelopeError::Aead);
  EXPECT_EQ(decrypt_op(f.key.span(), std::span(sealed).first(sealed.size() - 1)).error(), EnvelopeError::Aead);
  EXPECT_EQ(display(EnvelopeError::Truncated), "ciphertext shorter than op_id prefix");
  EXPECT_EQ(debug_name(EnvelopeError::Aead), "Aead");
}

// Sealed in pieces: the bytes of the one-shot seal for lengths around the 64-byte block and the
// piece edges, each piece reported final in order, and an output of the wrong size left alone.
TEST(Envelope, SealedInPiecesIsTheOneShotSeal) {
  Fixture f;
  constexpr std::size_t kPiece = 4096;
  for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 3u * 4096 + 100, (1u << 20) + 17}) {
    std::vector<std::uint8_t> plain(len);
    primitives::random_bytes(plain);
    const auto whole = encrypt_op(f.key.span(), f.id.bytes, plain);
    std::vector<std::uint8_t> out(sealed_size(len), 0xEE);
    std::vector<std::size_t> steps;
    ASSERT_TRUE(encrypt_op_into(f.key.span(), f.id.bytes, plain, out, kPiece, [&](std::size_t n) {
      // What is reported final is already the one-shot seal's bytes.
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), whole.begin())) << len;
      steps.push_back(n);
    }));
    EXPECT_EQ(out, whole) << "length " << len;
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), kIdSize);
    EXPECT_EQ(steps.back(), out.size());
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_EQ(steps.size(), 2 + (len + kPiece - 1) / kPiece) << "length " << len;
    EXPECT_EQ(decrypt_op(f.key.span(), out)->plaintext, plain);
  }
  // A piece size that is no multiple of the block is rounded down to one.
  std::vector<std::uint8_t> plain(1000, 7);
  std::vector<std::uint8_t> out(sealed_size(plain.size()));
  ASSERT_TRUE(encrypt_op_into(f.key.span(), f.id.bytes, plain, out, 100, [](std::size_t) {}));
  EXPECT_EQ(out, encrypt_op(f.key.span(), f.id.bytes, plain));
  std::vector<std::uint8_t> short_out(sealed_size(plain.size()) - 1, 0xEE);
  EXPECT_FALSE(encrypt_op_into(f.key.span(), f.id.bytes, plain, short_out, 100, [](std::size_t) { ADD_FAILURE(); }));
  EXPECT_EQ(short_out, std::vector<std::uint8_t>(short_out.size(), 0xEE));
}

// Keys alternate between calls and threads: each envelope is sealed under the key it was given.
TEST(Envelope, AlternatingKeysAndThreads) {
  Fixture a, b;
  const auto payload = text("same bytes");
  for (int i = 0; i < 3; ++i) {
    const auto sa = encrypt_op(a.key.span(), a.id.bytes, payload);
    const auto sb = encrypt_op(b.key.span(), a.id.bytes, payload);
    EXPECT_NE(sa, sb);
    EXPECT_TRUE(decrypt_op(a.key.span(), sa));
    EXPECT_FALSE(decrypt_op(a.key.span(), sb));
    EXPECT_TRUE(decrypt_op(b.key.span(), sb));
    std::vector<std::uint8_t> from_thread;
    std::thread([&] { from_thread = encrypt_op(b.key.span(), a.id.bytes, payload); }).join();
    EXPECT_EQ(from_thread, sb);  // deterministic for one key and id (zero nonce, derived subkey)
  }
}

// The per-thread subkey state against a derivation that keeps nothing: threads sealing and opening
// at once, each switching between keys as the passes do between epochs, every envelope opens
// statelessly under the key it was sealed with and under no other.
TEST(Envelope, CachedSubkeysMatchAStatelessDerivationAcrossThreadsAndKeys) {
  Fixture keys[3];
  auto stateless_open = [](const primitives::Key32& key, const std::vector<std::uint8_t>& sealed) {
    std::vector<std::uint8_t> info(labels::kEnvelopeSubkey.begin(), labels::kEnvelopeSubkey.end());
    info.insert(info.end(), sealed.begin(), sealed.begin() + 16);
    const auto sub = primitives::hkdf_sha256_32({}, key.span(), info);
    std::vector<std::uint8_t> plain(sealed.size() - 32);
    const std::uint8_t zero[24] = {};
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data() + 16,
                                                      sealed.size() - 16, sealed.data(), 16, zero, sub.data()) == 0;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto& key = keys[(i * (t + 1)) % 3].key;
        const auto& other = keys[(i * (t + 1) + 1) % 3].key;
        const auto id = primitives::Uuid::random_v4();
        const auto plain = text("body " + std::to_string(i));
        const auto sealed = encrypt_op(key.span(), id.bytes, plain);
        if (!stateless_open(key, sealed) || stateless_open(other, sealed)) ++wrong;
        auto opened = decrypt_op(key.span(), sealed);
        if (!opened || opened->plaintext != plain || decrypt_op(other.span(), sealed)) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The construction, rebuilt from parts nobody here wrote: OpenSSL's HKDF gives the subkey, and
// libsodium's bare AEAD call with that subkey, a zero nonce and the id as associated data opens it.
TEST(Envelope, ConstructionMatchesOpensslHkdf) {
  if (!testing_tools::have("openssl")) GTEST_SKIP() << "openssl not installed";
  Fixture f;
  const auto payload = text("payload");
  const auto sealed = encrypt_op(f.key.span(), f.id.bytes, payload);
  std::vector<std::uint8_t> info(labels::kEnvelopeSubkey.begin(), labels::kEnvelopeSubkey.end());
  info.insert(info.end(), f.id.bytes.begin(), f.id.bytes.end());
  auto r = testing_tools::run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" +
                              encoding::hex_encode(f.key.span()) + " -kdfopt hexinfo:" + encoding::hex_encode(info) +
                              " HKDF");
  ASSERT_EQ(r.status, 0);
  std::string hex;
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  const auto subkey = testing_tools::unhex(hex);
  ASSERT_EQ(subkey.size(), 32u);
  std::vector<std::uint8_t> plain(payload.size());
  const std::uint8_t zero_nonce[24] = {};
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data() + 16,
                                                       sealed.size() - 16, f.id.bytes.data(), 16, zero_nonce,
                                                       subkey.data()),
            0);
  EXPECT_EQ(plain, payload);
}

}  // namespace
}  // namespace velbrin::sync::envelope
