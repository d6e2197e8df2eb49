// Identifiers of pages, lines, pins, trails, operations and devices: random UUIDs of version 4
// (RFC 4122 variant) from the operating system's secure random source, written as 36 characters
// of lower-case hexadecimal in the groups 8-4-4-4-12.
//
//   std::string id = ids::new_uuid_v4();   // "3f2c9a4e-8b1d-4c7a-9e02-5d6f7a8b9c0d"
#pragma once

#include <string>

namespace velbrin::ids {

// A fresh random UUID v4. Draws from getrandom(2); the process stops if the kernel cannot supply
// random bytes at all, since an identifier from a weak source could collide.
std::string new_uuid_v4();

}  // namespace velbrin::ids
