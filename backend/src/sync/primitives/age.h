// The age v1 file format (age-encryption.org/v1), binary form only, with X25519 recipients.
//
// Writing always produces exactly one X25519 recipient stanza. Reading accepts any stanza list
// that the format allows, opens it with one X25519 identity, checks the header MAC and then the
// STREAM payload (64 KiB chunks, ChaCha20-Poly1305, 11-byte big-endian counter and a last-chunk
// flag). Armoured (PEM-style) files are refused while reading the header; passphrase (scrypt)
// files are recognised so that callers can refuse them with their own text.
//
//   auto w = age::Writer::open(*age::parse_recipient(text));      // header written
//   w->write(plaintext);  auto file = w->finish();                 // last chunk and tag
//
//   auto r = age::Reader::open(file);                              // header parsed
//   if (r->is_passphrase()) ...;
//   r->unwrap(identity);  auto plain = r->read_all();              // SecretBytes
//
// Every error text describes the problem without quoting key material.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/x25519.h"

namespace velbrin::sync::primitives::age {

inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::string_view kRecipientHrp = "age";
inline constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";

struct Recipient {
  X25519PublicKey public_key{};
};

struct Identity {
  Key32 secret;
  X25519PublicKey public_key{};
  static Identity from_secret(std::span<const std::uint8_t, 32> secret);
};

// "age1..." (Bech32, lower case) for a public key, and its parser.
[[nodiscard]] Result<std::string> recipient_text(std::span<const std::uint8_t, 32> public_key);
[[nodiscard]] Result<Recipient> parse_recipient(std::string_view text);

// "AGE-SECRET-KEY-1..." (Bech32 encoded, then upper-cased) for a secret; the caller wipes the text.
[[nodiscard]] Result<std::string> identity_text(std::span<const std::uint8_t, 32> secret);
[[nodiscard]] Result<Identity> parse_identity(std::string_view text);

class Writer {
 public:
  [[nodiscard]] static Result<Writer> open(const Recipient& recipient);
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> data);
  [[nodiscard]] Result<std::vector<std::uint8_t>> finish();

 private:
  Writer() = default;
  void seal_chunk(bool last);
  std::vector<std::uint8_t> out_;
  Key32 payload_key_;
  SecretBytes chunk_;
  std::size_t chunk_fill_ = 0;
  std::uint64_t counter_ = 0;
  bool finished_ = false;
};

class Reader {
 public:
  // Parses the header of file, which must outlive the reader.
  [[nodiscard]] static Result<Reader> open(std::span<const std::uint8_t> file);
  bool is_passphrase() const;
  // Finds the file key with the identity and authenticates the header.
  [[nodiscard]] Result<void> unwrap(const Identity& identity);
  // Decrypts and authenticates the whole payload; requires a successful unwrap().
  [[nodiscard]] Result<SecretBytes> read_all() const;

 private:
  struct Stanza {
    std::vector<std::string> args;  // args[0] is the stanza type
    std::vector<std::uint8_t> body;
  };
  Reader() = default;
  std::span<const std::uint8_t> file_;
  std::vector<Stanza> stanzas_;
  std::size_t mac_covered_ = 0;  // header bytes up to and including "---"
  std::array<std::uint8_t, 32> mac_{};
  std::size_t payload_offset_ = 0;
  std::optional<SecretArray<16>> file_key_;
};

// Unpadded standard base64 as the age header writes it (canonical, zero trailing bits).
[[nodiscard]] std::string raw_base64_encode(std::span<const std::uint8_t> data);
[[nodiscard]] Result<std::vector<std::uint8_t>> raw_base64_decode(std::string_view text);

}  // namespace velbrin::sync::primitives::age
