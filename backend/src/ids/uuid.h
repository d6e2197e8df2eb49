// Identifiers of pages, lines, pins, trails, operations and devices: random UUIDs of version 4
// (RFC 4122 variant) from the operating system's secure random source, written as 36 characters
// of lower-case hexadecimal in the groups 8-4-4-4-12.
//
//   std::string id = ids::new_uuid_v4();   // "3f2c9a4e-8b1d-4c7a-9e02-5d6f7a8b9c0d"
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace velbrin::ids {

// A fresh random UUID v4. Draws from getrandom(2); the process stops if the kernel cannot supply
// random bytes at all, since an identifier from a weak source could collide.
std::string new_uuid_v4();

// The same as its 16 bytes in RFC 4122 order (the order of the text), for records that carry
// identifiers as bytes.
std::array<std::uint8_t, 16> new_uuid_v4_bytes();

// The 36-character lower-case text of 16 UUID bytes.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace velbrin::ids
