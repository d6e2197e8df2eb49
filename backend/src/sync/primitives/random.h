// The system's secure random source (libsodium's randombytes, which reads getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

namespace velbrin::sync::primitives {

// Makes sure libsodium is initialised (idempotent, thread-safe); every primitive calls it.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);

}  // namespace velbrin::sync::primitives
