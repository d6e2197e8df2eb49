// The relay's persistent state behind one interface, so that the embedded SQLite store and a
// server database serve the same endpoints and the same contract suite.
//
//   auto store = relay::open_sqlite_store(data_dir);          // WAL database + content-addressed files
//   auto store = relay::open_postgres_store(url, settings);   // PostgreSQL, shared by relay processes
//   auto dev = store->find_device(device_id);
//
// Every operation is one unit of work: it either applies completely or changes nothing. Errors
// are relay::Refusal values carrying the HTTP status and the code a client sees; a store whose
// database cannot be reached refuses with 503 and a retry-after.
//
// Content (operation blobs and attachment objects) belongs to the store too: an upload is staged
// piece by piece as it arrives and becomes visible only with the entry or object that commits it;
// it is read back piece by piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What a store answers while its database is away; clients back off for retry_after seconds.
inline constexpr std::int64_t kUnavailableRetrySeconds = 2;
inline Refusal unavailable_refusal() {
  return Refusal{503, "unavailable", "the relay's database is unavailable", kUnavailableRetrySeconds};
}

// Which content a name belongs to: an operation blob (named by its entry's hash) or an
// attachment object (named by its key).
enum class ContentKind { Blob, Object };

// Bytes are written and read in pieces of this size at most.
inline constexpr std::size_t kContentPieceBytes = 64 * 1024;

// An upload being received: its bytes are appended as they arrive, and they become visible only
// when the store commits them with the entry or object they belong to. Dropped uncommitted, it
// leaves nothing behind.
class StagedContent {
 public:
  virtual ~StagedContent() = default;
  [[nodiscard]] virtual Outcome<void> append(std::string_view bytes) = 0;
};

// Stored content read back piece by piece, so that nothing is ever held whole.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  [[nodiscard]] virtual std::int64_t size() const = 0;
  // The next piece of at most kContentPieceBytes; empty once every byte was read.
  [[nodiscard]] virtual Outcome<std::string> next() = 0;
};

// What the live streams of an account need to know after another relay process changed it.
struct AccountState {
  std::int64_t last_seq = 0;
  std::vector<std::string> revoked_devices;
};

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
  // A new account with its first device: 409 `account_exists` when the account key is taken, 409
  // `device_exists` when the device id is; with `sole_user`, 409 `relay_already_claimed` once any
  // account exists, decided inside the same transaction so two sign-ups at once cannot both win.
  virtual Outcome<void> create_user_with_device(const UserRow& user, const NewDevice& device, bool sole_user) = 0;
  virtual Outcome<void> add_device(const NewDevice& device) = 0;
  virtual Outcome<std::optional<DeviceRow>> find_device(const std::string& device_id) = 0;
  virtual Outcome<std::vector<DeviceRow>> list_devices(const std::string& user_id) = 0;
  // True when the device was active and is now revoked.
  virtual Outcome<bool> revoke_device(const std::string& user_id, const std::string& device_id) = 0;
  virtual Outcome<void> set_device_kex(const std::string& device_id, const std::string& kex_pub) = 0;
  // Removes the account's rows and its content.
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
  // Turns the pending entry into a log entry with `blob` (staged for this account and hash, whole
  // and checked by the caller) as its content, assigning the account's next user_seq in the same
  // transaction; answers the seq. An entry that exists already answers its own seq and drops blob.
  virtual Outcome<std::int64_t> commit_pending(const std::string& user_id, const std::string& hash,
                                               const std::string& device_id, std::int64_t now_ms,
                                               StagedContent& blob) = 0;
  virtual Outcome<std::optional<std::int64_t>> entry_seq(const std::string& user_id, const std::string& hash) = 0;
  // A page of entries after `since`, in the wire record clients read; true when more follow.
  virtual Outcome<std::pair<std::vector<sync::wire::RemoteOp>, bool>> list_entries(const std::string& user_id, std::int64_t since,
                                                                       std::int64_t limit,
                                                                       std::optional<std::int32_t> stream) = 0;

  // Content. An upload's staging for the account and name (the caller passes only UUID user ids
  // and 64-hex names).
  virtual Outcome<std::unique_ptr<StagedContent>> stage(ContentKind kind, const std::string& user_id,
                                                        const std::string& name) = 0;
  // The content of an entry's blob or of an object; none when there is no such entry or object.
  virtual Outcome<std::optional<std::unique_ptr<ContentReader>>> read(ContentKind kind, const std::string& user_id,
                                                                      const std::string& name) = 0;

  // Attachment objects.
  virtual Outcome<std::optional<std::int64_t>> object_size(const std::string& user_id, const std::string& key) = 0;
  // Stores (or replaces) the object with `bytes` (staged for this account and key) as its content.
  virtual Outcome<void> put_object(const std::string& user_id, const std::string& key, std::int64_t size,
                                   StagedContent& bytes) = 0;
  // Removes the object and its content; the size it freed, or none when there was no object.
  virtual Outcome<std::optional<std::int64_t>> delete_object(const std::string& user_id, const std::string& key) = 0;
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
  // Hands one outgoing message to the mail sink.
  virtual Outcome<void> queue_mail(const std::string& message) = 0;

  // Whether the store's database answers now (the health check).
  virtual bool available() = 0;
  // Other relay processes on the same database: `fn` is called with an account another process
  // changed (an entry, an epoch, a revoked device, a deleted account), or with none when changes
  // may have been missed (the wake-ups were lost while the database was away). A store alone on its
  // data never calls it. An empty function stops the calls; it returns once none is running.
  virtual void on_changes(std::function<void(const std::optional<std::string>& user_id)> fn) { (void)fn; }
  // The account as live streams see it; none when the account does not exist.
  virtual Outcome<std::optional<AccountState>> account_state(const std::string& user_id) = 0;
};

// The embedded store in `data_dir`: relay.sqlite3 beside the folders blobs/, objects/ and mail/.
// Temporary upload files left by an earlier run that ended mid-write are removed on opening.
[[nodiscard]] Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& data_dir);

// The server store, on PostgreSQL.
struct PostgresSettings {
  int connections = 8;  // the pool of each relay process
};
// Opens (and creates or migrates the schema of) the database that `url`, a libpq connection URI
// or keyword string, names. A URL that carries a password is refused: the password comes from
// PGPASSWORD or a .pgpass file, so that it never shows in a process list.
[[nodiscard]] Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url, const PostgresSettings& settings);

}  // namespace velbrin::relay
