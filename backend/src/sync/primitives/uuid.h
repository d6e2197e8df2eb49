// UUIDs as the sync records carry them: 16 bytes in RFC 4122 byte order, written as hyphenated
// lower-case text. Reading accepts the standard text forms (hyphenated, 32 plain hex digits, in
// braces, or with the "urn:uuid:" prefix; either case).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace velbrin::sync::primitives {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random_v4();
  static Uuid from_bytes(std::span<const std::uint8_t, 16> b);
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);

  std::string to_string() const;  // 36 characters, lower case
  bool is_nil() const;
  bool operator==(const Uuid&) const = default;
};

}  // namespace velbrin::sync::primitives
