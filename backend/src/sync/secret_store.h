// The platform secret store for the sync identity. On the desktop there is none: store_bundle
// always declines and the key material stays in `sync_keys`.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::secret_store {

struct SecretBundle {
  std::optional<primitives::SecretString> phrase;
  primitives::Key32 user_sign_priv;
  primitives::Key32 user_kex_priv;
  primitives::Key32 content_master_key;
  primitives::Key32 meta_key;
};

struct SecretStoreError {
  enum class Kind { Unavailable, Io, Corrupted };
  Kind kind;
  std::string text;
  std::string display() const;
};

[[nodiscard]] std::expected<void, SecretStoreError> store_bundle(const SecretBundle& bundle);

}  // namespace velbrin::sync::secret_store
