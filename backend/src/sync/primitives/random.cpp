#include "sync/primitives/random.h"

#include <cstdlib>

#include <sodium.h>

namespace velbrin::sync::primitives {

void ensure_sodium() {
  // sodium_init() answers 1 when already initialised and -1 only when no random source exists,
  // in which case nothing in this program could be kept secret.
  static const int once = sodium_init();
  if (once < 0) std::abort();
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace velbrin::sync::primitives
