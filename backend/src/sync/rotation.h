// Moving the account between key epochs, and keeping this device's epoch state in step with the
// relay: rotation after a revoke, adoption on every sync tick, and recovery from the phrase.
//
// The relay calls these operations make go through EpochRelay, which the relay client implements
// (it carries the relay URL, user id and this device's signing keys) and tests script. None of the
// operations holds the database mutex across a relay call or an unwrap.
//
//   auto epoch = rotation::rotate_after_revoke(db, device, relay, revoked_id);
//   auto adopted = rotation::adopt_epoch_keys(db, device, relay);        // each tick
//   auto recovered = rotation::recover_epoch_keys(db, device, relay);    // after enrolment
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "sync/key_bundle.h"
#include "sync/keys.h"

namespace velbrin::sync::rotation {

// One device of the account as the relay lists it.
struct DeviceInfo {
  std::string id;
  std::optional<std::string> label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;  // padded base64 of 32 bytes
  std::string device_sign_pub;                // padded base64 of 32 bytes; empty when unknown
};

struct WrappedRow {
  std::int64_t epoch = 0;
  std::vector<std::uint8_t> wrapped;  // age file bytes, already decoded from base64
};

struct EpochKeysAnswer {
  std::int64_t current_epoch = 0;
  std::vector<WrappedRow> keys;
  std::optional<std::string> recovery_kex_pub;  // as received, not decoded
};

struct RecipientEntry {
  std::string recipient_id;  // a device id, or "recovery"
  std::vector<std::uint8_t> wrapped;
};

struct Attestation {
  std::string device_id;
  std::array<std::uint8_t, 64> authorized_sig{};
};

// The relay calls of this module. Every error is the text the caller passes on: the failure's
// display text, and for publish_epoch the text of sync::wire_error_to_text.
class EpochRelay {
 public:
  virtual ~EpochRelay() = default;
  virtual Result<std::vector<DeviceInfo>> list_devices() = 0;
  virtual Result<EpochKeysAnswer> get_epoch_keys() = 0;
  virtual Result<std::vector<WrappedRow>> get_recovery_key() = 0;
  virtual Result<std::int64_t> publish_epoch(std::int64_t epoch, std::vector<RecipientEntry> wrapped_keys,
                                             std::vector<Attestation> attestations) = 0;
};

inline constexpr std::string_view kRecoveryRecipient = "recovery";

// Opens the epoch after the account's current one for every remaining device. It adopts what the
// relay serves first (so a device that missed a rotation publishes the relay's current + 1, not
// its own), and after an "epoch_conflict" refusal adopts again and tries once more. Answers the
// relay's current epoch.
[[nodiscard]] Result<std::int64_t> rotate_after_revoke(db::DbHandle& db, const keys::DeviceKeys& device,
                                                       EpochRelay& relay, std::string_view revoked_device_id);
// A rotation that failed after a revocation stays pending in this device-local setting (the
// revoked device's id; never emitted, never in a snapshot) until a retry succeeds.
inline constexpr std::string_view kPendingRotationSetting = "sync_rotation_pending";
// rotate_after_revoke; on failure the rotation is kept pending (a failure to record that is
// logged) and the rotation's error answered.
[[nodiscard]] Result<std::int64_t> rotate_or_keep_pending(db::DbHandle& db, const keys::DeviceKeys& device,
                                                          EpochRelay& relay, std::string_view revoked_device_id);
// The tick's retry: nothing when no rotation is pending; else the rotation, which clears the
// setting when it succeeds and leaves it for the next tick when it fails.
[[nodiscard]] Result<std::optional<std::int64_t>> retry_pending_rotation(db::DbHandle& db,
                                                                         const keys::DeviceKeys& device,
                                                                         EpochRelay& relay);
[[nodiscard]] Result<std::uint64_t> adopt_epoch_keys(db::DbHandle& db, const keys::DeviceKeys& device,
                                                     EpochRelay& relay);
[[nodiscard]] Result<std::uint64_t> recover_epoch_keys(db::DbHandle& db, const keys::DeviceKeys& device,
                                                       EpochRelay& relay);

// Drops, in place and in order, revoked devices and the one being revoked.
void devices_to_wrap_to(std::vector<DeviceInfo>& devices, std::string_view revoked_device_id);
[[nodiscard]] Result<std::array<std::uint8_t, 32>> decode_key32(std::string_view text, std::string_view label);
[[nodiscard]] Result<void> reset_current_epoch(const db::Connection& conn);
[[nodiscard]] Result<void> forget_objects_of_epoch(const db::Connection& conn, std::int64_t epoch);

// Pairing hand-over of epoch secrets. The enrolled device puts every secret it holds for epochs
// 1..current_epoch into the bundle; the joining device stores those it lacks (never replacing a
// stored one) and raises current_epoch to the highest, so that it seals under the account's
// current epoch from its first upload. Returns the number stored.
[[nodiscard]] Result<std::vector<pairing::EpochSecret>> held_epoch_secrets(const db::Connection& conn);
[[nodiscard]] Result<std::uint64_t> store_bundle_epoch_secrets(const db::Connection& conn,
                                                               const std::vector<pairing::EpochSecret>& secrets);

}  // namespace velbrin::sync::rotation
