#include "sync/key_rows.h"

#include "sync/config/current_epoch.h"
#include "sync/keys.h"
#include "sync/primitives/secret_bytes.h"

namespace velbrin::sync::key_rows {
namespace {

constexpr std::string_view kEnsureState =
    "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";

}  // namespace

Result<std::optional<SecretBytes>> load_key_row(const db::Connection& conn, std::string_view role) {
  auto st = conn.prepare("SELECT key_data FROM sync_keys WHERE role = ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({std::string(role)}); !b) return fail(b.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<SecretBytes>{};
  auto blob = st->row().blob(0);
  if (!blob) return fail(blob.error());
  SecretBytes out(*blob);
  primitives::secure_wipe(blob->data(), blob->size());
  return std::optional<SecretBytes>(std::move(out));
}

Result<void> store_key_row(const db::Connection& conn, std::string_view role, std::span<const std::uint8_t> key,
                           std::int64_t created_at) {
  db::Params params{std::string(role), db::Blob(key.begin(), key.end()), created_at};
  auto r = conn.execute(
      "INSERT INTO sync_keys (role, key_data, created_at) VALUES (?, ?, ?) "
      "ON CONFLICT(role) DO UPDATE SET key_data = excluded.key_data, created_at = excluded.created_at",
      params);
  auto& copy = std::get<db::Blob>(params[1].v);
  primitives::secure_wipe(copy.data(), copy.size());
  if (!r) return fail(r.error());
  return ok();
}

std::string epoch_secret_role(std::int64_t epoch) { return "epoch_secret_" + std::to_string(epoch); }

Result<std::optional<Key32>> load_epoch_secret(const db::Connection& conn, std::int64_t epoch) {
  auto row = load_key_row(conn, epoch_secret_role(epoch));
  if (!row) return fail(row.error());
  if (!*row || (*row)->size() != 32) return std::optional<Key32>{};
  return std::optional<Key32>(Key32(std::span<const std::uint8_t, 32>((*row)->data(), 32)));
}

Result<void> store_epoch_secret(const db::Connection& conn, std::int64_t epoch, const Key32& secret) {
  return store_key_row(conn, epoch_secret_role(epoch), secret.span(), keys::now_ms());
}

Result<std::int64_t> current_epoch(const db::Connection& conn) { return config::current_epoch(conn); }

Result<void> raise_current_epoch(const db::Connection& conn, std::int64_t epoch) {
  if (auto r = conn.execute(kEnsureState); !r) return fail(r.error());
  auto r = conn.execute("UPDATE sync_state SET current_epoch = ?1 WHERE id = 1 AND current_epoch < ?1", {epoch});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::optional<std::string>> load_user_id(const db::Connection& conn) {
  if (auto r = conn.execute(kEnsureState); !r) return fail(r.error());
  return conn.query_row("SELECT user_id FROM sync_state WHERE id = 1", {},
                        [](const db::Row& row) { return row.opt_text(0); });
}

}  // namespace velbrin::sync::key_rows
