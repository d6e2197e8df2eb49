// BIP-39 mnemonics with the English word list (generated at build time from python3-mnemonic's
// list, checked by its SHA-256), and the PBKDF2-HMAC-SHA512 seed.
//
//   auto m = Mnemonic::from_entropy(entropy32);          // 24 words
//   auto parsed = Mnemonic::parse(text);                  // Result<Mnemonic>
//   SecretArray<64> seed = parsed->to_seed();             // empty passphrase
//   parsed->phrase()                                      // words joined by single spaces
//
// The phrase is held in wiped storage. Parse errors name a word's position, never a word.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::primitives {

class Mnemonic {
 public:
  Mnemonic(const Mnemonic& o) : phrase_(o.phrase_) {}
  Mnemonic& operator=(const Mnemonic& o);
  Mnemonic(Mnemonic&& o) noexcept : phrase_(std::move(o.phrase_)) {}
  Mnemonic& operator=(Mnemonic&& o) noexcept;
  ~Mnemonic();

  // 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words); other lengths fail.
  [[nodiscard]] static Result<Mnemonic> from_entropy(std::span<const std::uint8_t> entropy);
  // Words separated by white space, each from the English list (exact lower case); 12, 15, 18,
  // 21 or 24 words with a valid checksum.
  [[nodiscard]] static Result<Mnemonic> parse(std::string_view text);

  const std::string& phrase() const { return phrase_; }
  std::size_t word_count() const;
  SecretArray<64> to_seed(std::string_view passphrase = {}) const;

 private:
  Mnemonic() = default;
  std::string phrase_;
};

inline void PrintTo(const Mnemonic&, std::ostream* os) { *os << "<mnemonic>"; }

// The English word list, in its sorted order (2048 words).
std::span<const std::string_view> bip39_english_words();

}  // namespace velbrin::sync::primitives
