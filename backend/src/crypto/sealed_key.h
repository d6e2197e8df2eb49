// The key file's sealed form: the database key locked under a 32-byte seal key that lives in the
// system keyring, never on disk, so that the key file alone (a copied home folder, a stolen disk)
// opens nothing.
//
//   SealKey seal = crypto::new_seal_key();
//   std::string file = crypto::seal_key(seal, passphrase);      // what the key file holds
//   auto key = crypto::unseal_key(seal, file);                  // absent: another seal, or damaged
//
// Layout: the 4 bytes FF 76 6B 01 ("vk", version 1), a 24-byte random nonce, then the key sealed
// by XChaCha20-Poly1305 (libsodium's crypto_secretbox_xchacha20poly1305: the key's bytes and a
// 16-byte tag). A byte FF never occurs in UTF-8 text, so a key file that an earlier version wrote
// in the clear (any valid UTF-8) is never taken for a sealed one, nor the reverse. In the keyring
// the seal key is kept as 64 lower-case hex digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/primitives/secret_bytes.h"

namespace velbrin::crypto {

using SealKey = sync::primitives::SecretArray<32>;

// A fresh seal key from the system's secure random source.
SealKey new_seal_key();

// The key file's content for the key under the seal key (a fresh nonce each time).
std::string seal_key(const SealKey& seal, std::string_view key);

// True when the content begins like a sealed key file.
bool is_sealed(std::string_view content);

// The key, when the content is a sealed key file that this seal key opens.
std::optional<std::string> unseal_key(const SealKey& seal, std::string_view content);

// The seal key as the keyring keeps it, and back; absent for any other text.
std::string seal_key_text(const SealKey& seal);
std::optional<SealKey> parse_seal_key(std::string_view text);

}  // namespace velbrin::crypto
