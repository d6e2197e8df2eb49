// The local resets of the sync commands: forgetting the relay's view of the operation log after a
// change of relay or account, the full local sync reset, and the move to another relay.
//
//   auto g = db.lock();
//   VELBRIN_TRY(changed, commands::identity_changed(g->conn(), derived));
//   ... store the new keys ...
//   if (*changed) VELBRIN_TRY_VOID(commands::reset_for_identity_change(g->conn()));
//
// Every statement here can be repeated: a reset that stopped part way completes when run again.
// Connection-taking functions expect the caller to hold the database lock.
#pragma once

#include <string_view>

#include "db/handle.h"
#include "error/error.h"
#include "sync/keys.h"

namespace velbrin::sync::commands {

// Whether storing `incoming` replaces another account: stored user keys that differ on the user
// signing key, or that fail to load. A device without user keys has no identity to replace.
[[nodiscard]] Result<bool> identity_changed(const db::Connection& conn, const keys::UserKeys& incoming);

// The reset of an identity change: the pull cursor back to 0, then the op-log reset below.
[[nodiscard]] Result<void> reset_for_identity_change(const db::Connection& conn);

// The op-log state after a relay or account change. Rows the old relay acknowledged (committed)
// stay committed without ciphertext or sequence number (the backfill re-emits the current rows);
// rows that never reached it (local_only, pending_upload, deletions among them) go back to
// local_only without ciphertext, to be sealed again under epoch 0; unsent attachment references
// to an old relay object are committed, since every object is uploaded again. Received rows lose
// their sequence number. Also: epoch 0, attachment objects forgotten, snapshot marker and backfill
// progress cleared, backfill_since set to now.
[[nodiscard]] Result<void> reset_op_log_for_relay_change(const db::Connection& conn);

// Forgets the whole sync set-up: enrolment, relay, cursor, every sync_keys row, sync_revoked and a
// pending rotation, then the op-log reset. Takes the database lock itself.
[[nodiscard]] Result<void> clear_sync_state(db::DbHandle& db);

// Leaves the current enrolment for the relay at `url` (trimmed and checked before anything is
// written), keeping the keys; sync is switched off and the op-log reset runs. Takes the lock.
[[nodiscard]] Result<void> switch_relay_locally(db::DbHandle& db, std::string_view url);

}  // namespace velbrin::sync::commands
