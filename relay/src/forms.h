// The forms of values the relay accepts (identifiers, keys, signatures, integers) and the clock it
// stamps entries with. Each check answers yes or no; the caller picks the refusal.
//
//   if (!is_uuid_text(id)) return refuse(400, "bad_request", "device_id is not a lower-case UUID");
//   auto pub = decode_b64(text, 32);   // exactly 32 bytes of canonical base64, or none
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velbrin::relay {

[[nodiscard]] std::int64_t now_ms();

// A hyphenated lower-case UUID text.
[[nodiscard]] bool is_uuid_text(std::string_view s);
// An operation kind: 1 to 32 bytes, a lower-case letter then letters, digits or "_".
[[nodiscard]] bool is_op_kind(std::string_view s);
// A base64 text of exactly n bytes when n is given (canonical padding, zero unused bits).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text, std::optional<std::size_t> n);
// An Ed25519 signature (base64 of 64 bytes) over message under a public key (base64 of 32 bytes);
// false for a key or signature of the wrong form.
[[nodiscard]] bool verify_ed25519(std::string_view pub_b64, std::span<const std::uint8_t> message,
                                  std::string_view sig_b64);
// A whole decimal text within the signed 64-bit range, nothing else around it.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view s);
// Tokens are kept only as their SHA-256, so a copy of the store cannot be used to enrol or confirm.
[[nodiscard]] std::string hash_token(std::string_view token);

}  // namespace velbrin::relay
