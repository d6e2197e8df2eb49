// Devices of the account, the quota, the account e-mail and account deletion (all signed).
//
//   auto list = wire::devices::list_devices(relay, device, uid);
//   auto published = wire::devices::backfill_device_kex(relay, device, uid);   // each tick until ok
//   auto q = wire::get_quota(relay, device, uid);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync/keys.h"
#include "sync/rotation.h"
#include "sync/wire/error.h"

namespace velbrin::sync::wire {

namespace devices {

using DeviceInfo = rotation::DeviceInfo;

[[nodiscard]] Result<std::vector<DeviceInfo>> parse_list_devices_response(std::string_view bytes);

[[nodiscard]] WireResult<std::vector<DeviceInfo>> list_devices(std::string_view relay_url,
                                                               const keys::DeviceKeys& device,
                                                               std::string_view user_id);
[[nodiscard]] WireResult<void> revoke_device(std::string_view relay_url, const keys::DeviceKeys& device,
                                             std::string_view user_id, std::string_view target_device_id);
[[nodiscard]] WireResult<void> put_device_kex(std::string_view relay_url, const keys::DeviceKeys& device,
                                              std::string_view user_id, std::string_view device_id,
                                              std::string_view kex_pub);
// True when this device's record had no key-exchange key and one was published.
[[nodiscard]] WireResult<bool> backfill_device_kex(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id);

}  // namespace devices

struct QuotaResponse {
  std::int64_t used = 0;
  std::optional<std::int64_t> cap;
  std::string tier;
};

struct EmailStatus {
  std::optional<std::string> email;
  bool verified = false;
};

[[nodiscard]] Result<QuotaResponse> parse_quota_response(std::string_view bytes);
[[nodiscard]] Result<EmailStatus> parse_email_status(std::string_view bytes);

[[nodiscard]] WireResult<QuotaResponse> get_quota(std::string_view relay_url, const keys::DeviceKeys& device,
                                                  std::string_view user_id);
[[nodiscard]] WireResult<EmailStatus> get_email_status(std::string_view relay_url, const keys::DeviceKeys& device);
// The password travels only in the signed body; it is never logged or put into an error text.
[[nodiscard]] WireResult<void> set_account_email(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view email, std::string_view password);
[[nodiscard]] WireResult<void> delete_user(std::string_view relay_url, const keys::DeviceKeys& device,
                                           std::string_view user_id);

}  // namespace velbrin::sync::wire
