/*
 * Passes key-row and epoch calls on to the config functions of the same names, with no checks of
 * its own. Only load_user_id runs SQL here, and it may insert the sync_state row before reading
 * it, so it needs a connection that can write.
 */
#include "sync/key_rows.h"

#include "sync/config/current_epoch.h"
#include "sync/config/sync_config.h"

namespace velbrin::sync::key_rows {
namespace {

// OR IGNORE makes this repeatable: an existing row 1 keeps its values.
constexpr std::string_view kEnsureState =
    "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";

}  // namespace

Result<std::optional<SecretBytes>> load_key_row(const db::Connection& conn, std::string_view role) {
  return config::load_key_row(conn, role);
}

Result<void> store_key_row(const db::Connection& conn, std::string_view role, std::span<const std::uint8_t> key,
                           std::int64_t created_at) {
  return config::store_key_row(conn, role, key, created_at);
}

std::string epoch_secret_role(std::int64_t epoch) { return config::epoch_secret_role(epoch); }

Result<std::optional<Key32>> load_epoch_secret(const db::Connection& conn, std::int64_t epoch) {
  return config::load_epoch_secret(conn, epoch);
}

Result<void> store_epoch_secret(const db::Connection& conn, std::int64_t epoch, const Key32& secret) {
  return config::store_epoch_secret(conn, epoch, secret);
}

Result<std::int64_t> current_epoch(const db::Connection& conn) { return config::current_epoch(conn); }

Result<void> raise_current_epoch(const db::Connection& conn, std::int64_t epoch) {
  return config::raise_current_epoch(conn, epoch);
}

Result<std::optional<std::string>> load_user_id(const db::Connection& conn) {
  // Runs before the query so that there is a row to read; an empty result then means that no user
  // id is set.
  if (auto r = conn.execute(kEnsureState); !r) return fail(r.error());
  return conn.query_row("SELECT user_id FROM sync_state WHERE id = 1", {},
                        [](const db::Row& row) { return row.opt_text(0); });
}

}  // namespace velbrin::sync::key_rows
