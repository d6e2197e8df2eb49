// The device's sync configuration: the single `sync_state` row, the bounded failure history in
// `sync_error_history`, the relay URL check, and the raw rows of `sync_keys` (epoch secrets among
// them). Every function that takes a connection expects the caller to hold the database mutex;
// none takes it itself.
//
//   auto cfg = sync::config::load(guard.conn());            // creates row 1 when missing
//   if (cfg && cfg->is_active()) ...
//   sync::config::mark_sync_error(guard.conn(), "relay returned 500 ...");
//   sync::config::record_sync_success(guard.conn(), started_ms);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::config {

struct SyncConfig {
  std::optional<std::string> relay_url;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> enrolled_at_ms;
  std::int64_t last_seen_user_seq = 0;
  bool enabled = false;
  std::optional<std::int64_t> last_sync_at_ms;
  std::optional<std::string> last_error;

  // Enabled, with relay URL, user id and device id all set.
  [[nodiscard]] bool is_active() const { return enabled && relay_url && user_id && device_id; }
};

// Row 1 in one SELECT; when there is no row, inserts (1, 0, 0) and gives the defaults.
[[nodiscard]] Result<SyncConfig> load(const db::Connection& conn);

// Relay URL texts.
inline constexpr std::string_view kUrlNoHost = "relay url has no host";
inline constexpr std::string_view kUrlPlainHttp =
    "relay url must use https:// (plain http:// is allowed only for localhost)";
inline constexpr std::string_view kUrlScheme = "relay url must start with https://";

// The text, trimmed, must start "https://" with something after it, or be "http://" to
// localhost, 127.0.0.1 or [::1] (the authority parsed whole: user information is refused, so
// "http://localhost:80@evil.example/" does not pass). Needs no connection.
[[nodiscard]] Result<void> validate_relay_url(std::string_view url);
// Validates, then stores the trimmed text in relay_url.
[[nodiscard]] Result<void> set_relay_url(const db::Connection& conn, std::string_view url);
[[nodiscard]] Result<void> set_enrollment(const db::Connection& conn, std::string_view user_id,
                                          std::string_view device_id, std::int64_t enrolled_at_ms);

// Error kinds of the history: "quota", "rate_limit", "decrypt", "network", "auth", "other".
[[nodiscard]] std::string_view classify_sync_error(std::string_view text);
// Oldest rows past this many (by error_at_ms) are cut after every insert.
inline constexpr std::int64_t kErrorHistoryRows = 50;
// last_error = text, one history row (kind, text unchanged) at the wall clock, then the cut.
// Not one transaction: a later failure leaves the earlier statements done.
[[nodiscard]] Result<void> mark_sync_error(const db::Connection& conn, std::string_view text);
// The same with an explicit time (tests, and callers with their own clock).
[[nodiscard]] Result<void> mark_sync_error_at(const db::Connection& conn, std::string_view text, std::int64_t at_ms);
// last_sync_at_ms = at_ms and last_error cleared.
[[nodiscard]] Result<void> record_sync_success(const db::Connection& conn, std::int64_t at_ms);

[[nodiscard]] Result<void> raise_current_epoch(const db::Connection& conn, std::int64_t epoch);

// sync_keys rows by role.
[[nodiscard]] Result<std::optional<primitives::SecretBytes>> load_key_row(const db::Connection& conn,
                                                                          std::string_view role);
[[nodiscard]] Result<void> store_key_row(const db::Connection& conn, std::string_view role,
                                         std::span<const std::uint8_t> key, std::int64_t created_at);
[[nodiscard]] std::string epoch_secret_role(std::int64_t epoch);
// The 32 bytes of epoch N; nothing when absent or of another length.
[[nodiscard]] Result<std::optional<primitives::Key32>> load_epoch_secret(const db::Connection& conn,
                                                                         std::int64_t epoch);
// created_at is the wall clock in ms.
[[nodiscard]] Result<void> store_epoch_secret(const db::Connection& conn, std::int64_t epoch,
                                              const primitives::Key32& secret);

}  // namespace velbrin::sync::config
