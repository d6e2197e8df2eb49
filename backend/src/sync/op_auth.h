// Authored operations: every operation body that leaves the device says who wrote it.
//
// The payload is wrapped in an AuthoredEnvelope, compact JSON in this key order:
//   {"av":1,"p":<payload b64>,"aid":<device id>,"apk":<device pub b64>,"osig":<b64>,"asig":<b64>}
// osig = device signature over op_id (16 bytes) || payload; asig = the epoch's user-signing key
// over the device's 32-byte public key. The record is then sealed with the envelope under the
// epoch's content key, with the op id as identifier.
//
//   auto sealed = op_auth::seal_authored(key, op_id, payload, device, epoch_user_sign);
//   auto opened = op_auth::open_authored(key, sealed);            // OpenedOp or OpenError
//   switch (op_auth::check_author(*opened, epoch_user_sign_pub)) { ... }
//
// Every writer of this system authors its bodies, so a body without an author record is not
// trusted: check_author answers NoAuthor for it and the caller skips it (with a warning), exactly
// as it skips a body whose signatures fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "sync/envelope.h"
#include "sync/keys.h"

namespace velbrin::sync::op_auth {

struct AuthoredEnvelope {
  std::int64_t av = 1;
  std::string p;
  std::string aid;
  std::string apk;
  std::string osig;
  std::string asig;
};

struct OpAuthor {
  std::string author_device_id;
  std::array<std::uint8_t, 32> author_sign_pub{};
  std::array<std::uint8_t, 64> op_sig{};
  std::array<std::uint8_t, 64> authorized_sig{};
};

struct OpenedOp {
  std::vector<std::uint8_t> payload;
  std::optional<OpAuthor> author;
  std::array<std::uint8_t, 16> op_id{};
};

struct OpenError {
  enum class Kind { Decrypt, Malformed };
  Kind kind;
  envelope::EnvelopeError envelope{};  // Decrypt
  std::string text;                    // Malformed
  // "Decrypt(Aead)" or "Malformed(\"op_sig not 64 bytes\")".
  std::string debug() const;
};

[[nodiscard]] std::string write_authored_envelope(const AuthoredEnvelope& e);
// The record in object form (any key order, unknown keys skipped) or as an array of the six
// values in order; trailing white space only.
[[nodiscard]] Result<AuthoredEnvelope> parse_authored_envelope(std::span<const std::uint8_t> plaintext);

[[nodiscard]] std::vector<std::uint8_t> seal_authored(std::span<const std::uint8_t, 32> content_key,
                                                      std::span<const std::uint8_t, 16> op_id,
                                                      std::span<const std::uint8_t> payload,
                                                      const keys::DeviceKeys& device,
                                                      const primitives::Ed25519SigningKey& user_sign);

[[nodiscard]] std::expected<OpenedOp, OpenError> open_authored(std::span<const std::uint8_t, 32> content_key,
                                                               std::span<const std::uint8_t> sealed);

[[nodiscard]] bool verify_author(std::span<const std::uint8_t, 16> op_id, const OpAuthor& author,
                                 std::span<const std::uint8_t> payload,
                                 std::span<const std::uint8_t, 32> user_sign_pub);

enum class AuthorCheck { Verified, NoAuthor, BadSignature };
// The check the pull pass applies: NoAuthor for a body without author record, otherwise
// verify_author over the op id read from the envelope.
[[nodiscard]] AuthorCheck check_author(const OpenedOp& op, std::span<const std::uint8_t, 32> user_sign_pub);
std::string_view describe(AuthorCheck c);

}  // namespace velbrin::sync::op_auth
