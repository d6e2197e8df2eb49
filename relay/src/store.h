// The relay's persistent state behind one interface, so that the embedded SQLite store and a
// server database can serve the same endpoints and the same contract suite.
//
//   auto store = relay::open_sqlite_store(data_dir);   // WAL database + content-addressed files
//   auto dev = store->find_device(device_id);
//
// Every operation is one unit of work: it either applies completely or changes nothing. Errors
// are relay::Refusal values carrying the HTTP status and the code a client sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "sync/wire/remote_op.h"

namespace velbrin::relay {

// A refusal the client sees as {"error":{"code","message"}} with this status.
struct Refusal {
  int status = 500;
  std::string code;
  std::string message;
  std::optional<std::int64_t> retry_after;
};

template <typename T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string code, std::string message) {
  return std::unexpected<Refusal>(Refusal{status, std::move(code), std::move(message), std::nullopt});
}

struct UserRow {
  std::string id;
  std::string user_sign_pub;
  std::string user_kex_pub;
  std::int64_t current_epoch = 0;
};

struct DeviceRow {
  std::string id;
  std::string user_id;
  std::optional<std::string> label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;
  std::string device_sign_pub;
};

// One offered entry; the result of an offer is an ack (user_seq) or a pending upload.
struct OfferedEntry {
  std::string blob_hash;
  std::int64_t blob_size = 0;
  std::string doc_id_ct;
  std::string op_kind;
  std::int32_t stream_id = 0;
  std::int64_t epoch = 0;
};

struct OfferResult {
  std::vector<std::string> need_upload;
  std::vector<std::pair<std::string, std::int64_t>> ack;
  bool any_new = false;
};

struct WrappedKeyIn {
  std::string recipient_id;
  std::string wrapped_es;
};
struct AttestationIn {
  std::string device_id;
  std::string authorized_sig;
};

struct PairSession {
  std::string token;
  std::string user_id;
  std::int64_t expires_at = 0;
  std::optional<std::string> ephemeral_pub;
  std::optional<std::string> mac;
  std::optional<std::string> wrapped;
  std::string status;  // "pending" or "ready"
  std::optional<std::string> device_id;
};

struct NewDevice {
  std::string id;
  std::string user_id;
  std::string label;
  std::string device_sign_pub;
  std::optional<std::string> device_kex_pub;
};

struct EmailRow {
  std::optional<std::string> email;
  bool verified = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // Accounts and devices.
  virtual Outcome<std::optional<UserRow>> find_user(const std::string& user_id) = 0;
  virtual Outcome<std::optional<UserRow>> find_user_by_sign_pub(const std::string& user_sign_pub) = 0;
  virtual Outcome<std::int64_t> user_count() = 0;
  virtual Outcome<void> create_user_with_device(const UserRow& user, const NewDevice& device) = 0;
  virtual Outcome<void> add_device(const NewDevice& device) = 0;
  virtual Outcome<std::optional<DeviceRow>> find_device(const std::string& device_id) = 0;
  virtual Outcome<std::vector<DeviceRow>> list_devices(const std::string& user_id) = 0;
  // True when the device was active and is now revoked.
  virtual Outcome<bool> revoke_device(const std::string& user_id, const std::string& device_id) = 0;
  virtual Outcome<void> set_device_kex(const std::string& device_id, const std::string& kex_pub) = 0;
  // Removes the account's rows; the caller removes its files.
  virtual Outcome<void> delete_user(const std::string& user_id) = 0;

  // Records a nonce of a device until expires_at; false when it was already recorded.
  virtual Outcome<bool> record_nonce(const std::string& device_id, const std::string& nonce, std::int64_t expires_at,
                                     std::int64_t now_ms) = 0;

  // Enrolment tokens, stored by their SHA-256.
  virtual Outcome<void> add_token(const std::string& token_hash, const std::string& user_id, std::int64_t expires_at) = 0;
  // Marks the token used and answers its user; 404 unknown or used, 410 expired.
  virtual Outcome<std::string> take_token(const std::string& token_hash, std::int64_t now_ms) = 0;
  virtual Outcome<void> put_back_token(const std::string& token_hash) = 0;

  // Operation log.
  virtual Outcome<OfferResult> offer_entries(const std::string& user_id, const std::string& device_id,
                                             const std::vector<OfferedEntry>& entries, std::int64_t now_ms) = 0;
  virtual Outcome<std::optional<OfferedEntry>> find_pending(const std::string& user_id, const std::string& hash) = 0;
  // Turns the pending entry into a log entry (its blob is already on disk) and answers its seq.
  virtual Outcome<std::int64_t> commit_pending(const std::string& user_id, const std::string& hash,
                                               const std::string& device_id, std::int64_t now_ms) = 0;
  virtual Outcome<std::optional<std::int64_t>> entry_seq(const std::string& user_id, const std::string& hash) = 0;
  // A page of entries after `since`, in the wire record clients read; true when more follow.
  virtual Outcome<std::pair<std::vector<sync::wire::RemoteOp>, bool>> list_entries(const std::string& user_id, std::int64_t since,
                                                                       std::int64_t limit,
                                                                       std::optional<std::int32_t> stream) = 0;

  // Attachment objects (sizes only; bytes live in files).
  virtual Outcome<std::optional<std::int64_t>> object_size(const std::string& user_id, const std::string& key) = 0;
  virtual Outcome<void> put_object(const std::string& user_id, const std::string& key, std::int64_t size) = 0;
  virtual Outcome<void> delete_object(const std::string& user_id, const std::string& key) = 0;
  virtual Outcome<std::int64_t> used_bytes(const std::string& user_id) = 0;

  // Epochs.
  virtual Outcome<std::int64_t> publish_epoch(const std::string& user_id, std::int64_t epoch,
                                              const std::vector<WrappedKeyIn>& keys,
                                              const std::vector<AttestationIn>& attestations, std::int64_t now_ms) = 0;
  virtual Outcome<std::vector<std::pair<std::int64_t, std::string>>> wrapped_keys_for(const std::string& user_id,
                                                                                      const std::string& recipient) = 0;
  virtual Outcome<std::optional<std::string>> recovery_key(const std::string& user_id) = 0;
  virtual Outcome<void> set_recovery_key(const std::string& user_id, const std::string& kex_pub) = 0;

  // Pairing sessions.
  virtual Outcome<void> create_pair_session(const PairSession& s) = 0;
  virtual Outcome<std::optional<PairSession>> find_pair_session(const std::string& token) = 0;
  // First upload wins: false when a key was already there.
  virtual Outcome<bool> set_pair_ephemeral(const std::string& token, const std::string& pub,
                                           const std::optional<std::string>& mac) = 0;
  virtual Outcome<void> set_pair_wrapped(const std::string& token, const std::string& wrapped) = 0;
  // Creates the device and marks the session ready, in one transaction.
  virtual Outcome<void> finalize_pair(const std::string& token, const NewDevice& device) = 0;

  // Account e-mail.
  virtual Outcome<EmailRow> email_status(const std::string& user_id) = 0;
  virtual Outcome<void> set_email(const std::string& user_id, const std::string& email, const std::string& pw_hash,
                                  const std::string& verify_token_hash) = 0;
  virtual Outcome<bool> verify_email(const std::string& verify_token_hash) = 0;
};

[[nodiscard]] Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& database_path);

}  // namespace velbrin::relay
