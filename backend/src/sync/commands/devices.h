// The account and its devices at the relay: quota, device list (with the time each device was
// last heard from here), revocation with key rotation, account deletion, the account e-mail, and
// the relay health check used before any set-up. None holds the database lock over a relay call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "db/sqlite.h"
#include "dispatch/value.h"
#include "error/error.h"
#include "sync/rotation.h"

namespace velbrin::sync::commands {

struct DeviceView {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;
  std::string device_sign_pub;
  std::optional<std::int64_t> last_seen_ms;
  dispatch::Value to_json() const;
};

// The newest received operation of that device in this database; none when there is none or the
// query fails.
[[nodiscard]] std::optional<std::int64_t> last_seen_ms(const db::Connection& conn, std::string_view device_id);
[[nodiscard]] std::vector<DeviceView> to_device_views(const db::Connection& conn,
                                                      const std::vector<rotation::DeviceInfo>& devices);

[[nodiscard]] Result<dispatch::Value> sync_quota(db::DbHandle& db);
[[nodiscard]] Result<std::vector<DeviceView>> sync_list_devices(db::DbHandle& db);
[[nodiscard]] Result<void> sync_revoke_device(db::DbHandle& db, std::string_view target_device_id);
[[nodiscard]] Result<void> sync_delete_account(db::DbHandle& db);
[[nodiscard]] Result<void> sync_set_account_email(db::DbHandle& db, std::string_view email, std::string_view password);
[[nodiscard]] Result<dispatch::Value> sync_account_email_status(db::DbHandle& db);

// Largest health answer read; a longer body is refused.
inline constexpr std::uint64_t kMaxHealthBody = 64 * 1024;
[[nodiscard]] Result<dispatch::Value> sync_relay_health(std::string_view relay_url);

}  // namespace velbrin::sync::commands
