/*
 * Turns a secret-store failure into one line of text, a fixed prefix chosen by its kind and then
 * the detail, and declines a bundle with Unavailable without reading it.
 */
#include "sync/secret_store.h"

namespace velbrin::sync::secret_store {

std::string SecretStoreError::display() const {
  switch (kind) {
    case Kind::Unavailable: return "secret store unavailable: " + text;
    case Kind::Io: return "secret store io: " + text;
    case Kind::Corrupted: return "secret store payload corrupted: " + text;
  }
  return text;
}

std::expected<void, SecretStoreError> store_bundle(const SecretBundle&) {
  return std::unexpected(SecretStoreError{SecretStoreError::Kind::Unavailable, "the sync identity stays in the database on desktop"});
}

}  // namespace velbrin::sync::secret_store
