// Enrolment calls: register this device with an account at the relay (unsigned; the account's
// approval travels in the body as authorized_sig over the device's signing key).
//
//   auto ids = wire::enroll::init_account(relay, user, device, "Laptop");
//   if (!ids) show(wire::enroll::display_enroll_error(ids.error()));
#pragma once

#include <string>
#include <string_view>

#include "sync/keys.h"
#include "sync/wire/error.h"

namespace velbrin::sync::wire::enroll {

struct EnrollResponse {
  std::string user_id;
  std::string device_id;
};

template <typename T>
using EnrollResult = std::expected<T, EnrollError>;

// The bodies as sent (keys in ascending byte order), exposed for tests.
[[nodiscard]] std::string self_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device,
                                           std::string_view label);
[[nodiscard]] std::string enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device,
                                      std::string_view token, std::string_view label);
[[nodiscard]] Result<EnrollResponse> parse_enroll_response(std::string_view text);

[[nodiscard]] EnrollResult<EnrollResponse> self_enroll(std::string_view relay_url, const keys::UserKeys& user,
                                                       const keys::DeviceKeys& device, std::string_view label);
[[nodiscard]] EnrollResult<EnrollResponse> init_account(std::string_view relay_url, const keys::UserKeys& user,
                                                        const keys::DeviceKeys& device, std::string_view label);
[[nodiscard]] EnrollResult<EnrollResponse> recover(std::string_view relay_url, const keys::UserKeys& user,
                                                   const keys::DeviceKeys& device, std::string_view label);
[[nodiscard]] EnrollResult<EnrollResponse> enroll(std::string_view relay_url, const keys::UserKeys& user,
                                                  const keys::DeviceKeys& device, std::string_view token,
                                                  std::string_view label);

}  // namespace velbrin::sync::wire::enroll
