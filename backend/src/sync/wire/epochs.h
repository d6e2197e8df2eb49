// Epoch endpoints: publishing a new key epoch, reading the secrets wrapped to this device or to
// the recovery key, and publishing the recovery public key. RelayEpochs gives rotation, adoption
// and recovery these calls bound to one relay, account and device.
//
//   wire::epochs::RelayEpochs relay(relay_url, user_id, device);
//   auto epoch = rotation::rotate_after_revoke(db, device, relay, revoked_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys.h"
#include "sync/rotation.h"
#include "sync/wire/error.h"

namespace velbrin::sync::wire::epochs {

struct WrappedKeyRow {
  std::int64_t epoch = 0;
  std::string wrapped_es;
};

struct EpochKeysResponse {
  std::int64_t current_epoch = 0;
  std::optional<std::string> recovery_kex_pub;
  std::vector<WrappedKeyRow> keys;
};

using DecodedRows = std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>;

struct EpochKeys {
  std::int64_t current_epoch = 0;
  DecodedRows rows;
  std::optional<std::string> recovery_kex_pub;
};

[[nodiscard]] std::string publish_body(std::int64_t epoch,
                                       const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& recipients,
                                       const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& attestations);
[[nodiscard]] Result<EpochKeysResponse> parse_epoch_keys_response(std::string_view bytes);
[[nodiscard]] WireResult<DecodedRows> decode_wrapped_rows(const std::vector<WrappedKeyRow>& rows);

[[nodiscard]] WireResult<std::int64_t> publish_epoch(
    std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id, std::int64_t epoch,
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> recipients,
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attestations);
[[nodiscard]] WireResult<EpochKeys> get_epoch_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id);
[[nodiscard]] WireResult<void> put_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                                std::string_view user_id, std::string_view recovery_kex_pub);
[[nodiscard]] WireResult<DecodedRows> get_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                                       std::string_view user_id);

// The relay calls of rotation, adoption and recovery; errors are the failures' display texts.
class RelayEpochs final : public rotation::EpochRelay {
 public:
  RelayEpochs(std::string relay_url, std::string user_id, keys::DeviceKeys device)
      : relay_url_(std::move(relay_url)), user_id_(std::move(user_id)), device_(std::move(device)) {}
  Result<std::vector<rotation::DeviceInfo>> list_devices() override;
  Result<rotation::EpochKeysAnswer> get_epoch_keys() override;
  Result<std::vector<rotation::WrappedRow>> get_recovery_key() override;
  Result<std::int64_t> publish_epoch(std::int64_t epoch, std::vector<rotation::RecipientEntry> wrapped_keys,
                                     std::vector<rotation::Attestation> attestations) override;

 private:
  std::string relay_url_;
  std::string user_id_;
  keys::DeviceKeys device_;
};

}  // namespace velbrin::sync::wire::epochs
