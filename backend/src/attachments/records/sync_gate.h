// What the attachment code needs of the sync set-up: whether sync is on and fully configured, and
// the relay address, account and device it names (row 1 of sync_state, created when missing).
//
//   auto gate = attachments::load_sync_gate(conn);
//   if (gate && gate->ready()) ... gate->relay_url ...
#pragma once

#include <optional>
#include <string>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::attachments {

struct SyncGate {
  bool enabled = false;
  std::optional<std::string> relay_url;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;

  // Enabled, with a relay address, a user id and a device id.
  bool ready() const { return enabled && relay_url && user_id && device_id; }
};

// The caller holds the database lock. A database failure answers its text.
[[nodiscard]] Result<SyncGate> load_sync_gate(const db::Connection& conn);

}  // namespace velbrin::attachments
