// Remembering the database key on this device. The key file (owner-only, written atomically) is
// the store that counts; it holds the key sealed under a seal key that only the system credential
// store (the Secret Service) keeps, so the file alone opens nothing. A copy of the key is mirrored
// into the credential store by the "keyring-mirror" worker and read at launch only when the key
// file gives no key and the state file beside it does not say the copy is out of step.
//
//   auto key = crypto::load_database_key(data_dir / "lodrane.db");   // may wait up to 3 s
//   if (auto r = crypto::save_database_key(passphrase); !r) show(r.error().message);
//   crypto::delete_database_key();
//
// Without a credential store to seal with (none on the session bus, none answering, or FLATPAK_ID
// set, which switches it off entirely) no key file is written: the key stays in this process's
// memory and the next launch asks for the passphrase. A key file that an earlier version wrote in
// the clear is still read, once: the launch seals it at once, or removes it when it cannot.
//
// The key file lies in $LOCALAPPDATA/app.velbrin.Velbrin when LOCALAPPDATA is set, else in
// $XDG_STATE_HOME (default ~/.local/state)/app.velbrin.Velbrin: device-local, never the current
// folder, never the database's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/os_keyring.h"
#include "error/error.h"

namespace velbrin::crypto {

// Whether the credential store's copy is known to match the key file.
enum class KeyringState { Pending, InStep, Unavailable };
std::string_view keyring_state_text(KeyringState s);  // "pending", "in-step", "unavailable"

// What mirroring found in the credential store.
enum class MirrorOutcome { InStep, Copied, Rewritten };

// Absolute path of the key file ".dbkey".
std::filesystem::path key_file_path();
// The state file ".dbkey.keyring" beside a key file.
std::filesystem::path keyring_state_path(const std::filesystem::path& key_file);
// The credential-store account of a key file: "db-key:{path}".
std::string keyring_account(const std::filesystem::path& key_file);
// The credential-store account of the key file's seal key: "db-key-seal:{path}".
std::string keyring_seal_account(const std::filesystem::path& key_file);

// The remembered key for the database file, or absent (a passphrase is needed).
std::optional<std::string> load_database_key(const std::filesystem::path& database_file);
// Writes the key file sealed, then queues its mirror. "failed to store key: {}" when there is no
// credential store to seal with, or the file cannot be written: a sealed key file already there is
// left as it was, a key file in the clear is removed.
[[nodiscard]] Result<void> save_database_key(std::string_view key);
// Removes the key file, then queues the removal of the credential-store copy and of the seal key.
// Never fails.
void delete_database_key();

// Writes the state file; a failure is only logged.
void write_keyring_state(const std::filesystem::path& key_file, KeyringState state);
// Copies the key file's key into the entry and records the state; absent when the key file gives
// no key (missing, unreadable, or sealed under a seal key the keyring does not hold), and nothing
// is written then.
std::optional<Result<MirrorOutcome>> mirror_key_file(const std::filesystem::path& key_file, os::Entry& entry);
// Makes the entry hold the key and reads it back: in step, copied or rewritten, or the error text.
Result<MirrorOutcome> store_and_verify(os::Entry& entry, std::string_view key);

// The three key operations as one interface, for the account lock.
class DatabaseKeyStore {
 public:
  virtual ~DatabaseKeyStore() = default;
  virtual std::optional<std::string> load(const std::filesystem::path& database_file) const = 0;
  virtual Result<void> save(std::string_view key) const = 0;
  virtual void delete_key() const = 0;
};

// The one implementation: the functions above.
class SystemKeyStore final : public DatabaseKeyStore {
 public:
  std::optional<std::string> load(const std::filesystem::path& database_file) const override {
    return load_database_key(database_file);
  }
  Result<void> save(std::string_view key) const override { return save_database_key(key); }
  void delete_key() const override { delete_database_key(); }
};

}  // namespace velbrin::crypto
