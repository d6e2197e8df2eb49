/*
 * Reads the sync settings from the single row with id 1 into a SyncGate, adding that row first if
 * it is absent.
 */
#include "attachments/records/sync_gate.h"

namespace velbrin::attachments {

Result<SyncGate> load_sync_gate(const db::Connection& conn) {
  // OR IGNORE leaves an existing row as it is, so the settings survive repeated calls and the
  // query below has a row to read.
  if (auto r = conn.execute("INSERT OR IGNORE INTO sync_state (id) VALUES (1)"); !r) return fail(r.error());
  return conn.query_row("SELECT enabled, relay_url, user_id, device_id FROM sync_state WHERE id = 1", {},
                        [](const db::Row& r) -> Result<SyncGate> {
                          SyncGate g;
                          auto enabled = r.integer(0);
                          if (!enabled) return fail(enabled.error());
                          auto relay = r.opt_text(1);
                          if (!relay) return fail(relay.error());
                          auto user = r.opt_text(2);
                          if (!user) return fail(user.error());
                          auto device = r.opt_text(3);
                          if (!device) return fail(device.error());
                          // Null relay, user or device columns are not errors: they stay empty
                          // optionals, and ready() then answers false even when enabled is set.
                          g.enabled = *enabled != 0;
                          g.relay_url = std::move(*relay);
                          g.user_id = std::move(*user);
                          g.device_id = std::move(*device);
                          return g;
                        });
}

}  // namespace velbrin::attachments
