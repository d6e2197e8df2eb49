/*
 * Builds version 4 UUIDs by filling 16 bytes from getrandom, overwriting the six fixed bits and
 * spelling the result in lower-case hexadecimal.
 */
#include "ids/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velbrin::ids {

namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from what
  // has arrived.
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("ids: the system random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::array<std::uint8_t, 16> new_uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b;
  fill_random(b.data(), b.size());
  // Only the high nibble is replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  return b;
}

std::string uuid_text(std::span<const std::uint8_t, 16> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4() { return uuid_text(new_uuid_v4_bytes()); }

}  // namespace velbrin::ids
