/*
 * Converts between entropy and an English phrase, and stretches a phrase into a seed. Each word
 * stands for an 11-bit index into kWords; the entropy bits come first, and the leading bits of
 * their SHA-256 follow as the checksum. Text first enters a Mnemonic through from_entropy or
 * parse, and parse rebuilds it from the indices, so a stored phrase has single spaces whatever the
 * input had. The phrase is wiped before it is overwritten and on destruction.
 */
#include "sync/primitives/bip39.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/evp.h>

#include "sync/primitives/hash.h"

namespace velbrin::sync::primitives {
namespace {

constexpr std::string_view kWords[] = {
#include "sync/primitives/bip39_english.inc"
};
static_assert(std::size(kWords) == 2048);

// Binary search, so kWords must stay sorted. lower_bound gives the first word not below w, which
// may be a different word, hence the comparison before the index is used.
int word_index(std::string_view w) {
  const auto it = std::lower_bound(std::begin(kWords), std::end(kWords), w);
  if (it == std::end(kWords) || *it != w) return -1;
  return static_cast<int>(it - std::begin(kWords));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::span<const std::string_view> bip39_english_words() { return kWords; }

Mnemonic& Mnemonic::operator=(const Mnemonic& o) {
  if (this != &o) {
    wipe_string(phrase_);
    phrase_ = o.phrase_;
  }
  return *this;
}

Mnemonic& Mnemonic::operator=(Mnemonic&& o) noexcept {
  if (this != &o) {
    wipe_string(phrase_);
    phrase_ = std::move(o.phrase_);
  }
  return *this;
}

Mnemonic::~Mnemonic() { wipe_string(phrase_); }

Result<Mnemonic> Mnemonic::from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return fail("entropy must be 16, 20, 24, 28 or 32 bytes");
  const Digest32 check = sha256(entropy);
  // ENT bits followed by ENT/32 checksum bits, read 11 bits at a time.
  SecretBytes bits_src(n + 1);
  std::copy(entropy.begin(), entropy.end(), bits_src.data());
  // One byte of the hash is enough: 32 bytes of entropy need 8 checksum bits, 16 bytes need 4.
  bits_src.data()[n] = check[0];
  const std::size_t words = (n * 8 + n / 4) / 11;
  Mnemonic m;
  // The English words have at most 8 letters, so 9 per word, with the space, avoids a reallocation
  // that would leave an unwiped copy behind.
  m.phrase_.reserve(words * 9);
  for (std::size_t i = 0; i < words; ++i) {
    unsigned idx = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = i * 11 + b;
      idx = (idx << 1) | ((bits_src.data()[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (i) m.phrase_.push_back(' ');
    m.phrase_.append(kWords[idx]);
  }
  return m;
}

Result<Mnemonic> Mnemonic::parse(std::string_view text) {
  std::vector<int> idx;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    const int i = word_index(text.substr(pos, end - pos));
    if (i < 0) {
      secure_wipe(idx.data(), idx.size() * sizeof(int));
      // idx.size() counts the words accepted so far, so positions start at 0: a bad 24th word is
      // reported as word 23.
      return fail("mnemonic contains an unknown word (word " + std::to_string(idx.size()) + ")");
    }
    idx.push_back(i);
    pos = end;
  }
  const std::size_t count = idx.size();
  if (count < 12 || count > 24 || count % 3 != 0) {
    secure_wipe(idx.data(), idx.size() * sizeof(int));
    return fail("mnemonic has an invalid word count: " + std::to_string(count) +
                ". Word count must be 12, 15, 18, 21, or 24");
  }
  const std::size_t total_bits = count * 11;
  // For 12 words that is 132 bits: 4 of checksum and 16 bytes of entropy.
  const std::size_t cs_bits = total_bits / 33;
  const std::size_t ent_bytes = (total_bits - cs_bits) / 8;
  SecretBytes packed(ent_bytes + 1);
  for (std::size_t bit = 0; bit < total_bits; ++bit) {
    const unsigned v = (static_cast<unsigned>(idx[bit / 11]) >> (10 - bit % 11)) & 1u;
    if (v) packed.data()[bit / 8] = static_cast<std::uint8_t>(packed.data()[bit / 8] | (0x80u >> (bit % 8)));
  }
  const Digest32 check = sha256(std::span<const std::uint8_t>(packed.data(), ent_bytes));
  // Keeps just the checksum bits, which sit at the top of the byte: 0xf0 for 12 words, 0xff for
  // 24.
  const unsigned mask = (0xffu << (8 - cs_bits)) & 0xffu;
  const bool ok_checksum = (packed.data()[ent_bytes] & mask) == (check[0] & mask);
  Mnemonic m;
  if (ok_checksum) {
    m.phrase_.reserve(count * 9);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) m.phrase_.push_back(' ');
      m.phrase_.append(kWords[idx[i]]);
    }
  }
  secure_wipe(idx.data(), idx.size() * sizeof(int));
  if (!ok_checksum) return fail("the mnemonic has an invalid checksum");
  return m;
}

std::size_t Mnemonic::word_count() const {
  if (phrase_.empty()) return 0;
  return static_cast<std::size_t>(std::count(phrase_.begin(), phrase_.end(), ' ')) + 1;
}

SecretArray<64> Mnemonic::to_seed(std::string_view passphrase) const {
  // The English words are ASCII, so NFKD normalisation leaves the phrase unchanged; passphrases
  // here are always empty.
  std::string salt = "mnemonic";
  salt.append(passphrase);
  SecretArray<64> seed;
  // The 2048 rounds and the "mnemonic" salt prefix are fixed by BIP-39; changing either gives
  // other seeds for the same phrase.
  PKCS5_PBKDF2_HMAC(phrase_.data(), static_cast<int>(phrase_.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 2048, EVP_sha512(), 64, seed.data());
  wipe_string(salt);
  return seed;
}

}  // namespace velbrin::sync::primitives
