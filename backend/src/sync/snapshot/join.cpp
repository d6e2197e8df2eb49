/*
 * Records this device's enrolment and, where the relay already holds ops for the user, clears
 * blank placeholder pages to make room for a snapshot. The relay is asked before the database lock
 * is taken. With history, the enrolment, the removals and their tombstones share one transaction;
 * without it, only the enrolment is written and the result is 0.
 */
#include "logging/log.h"
#include "sync/snapshot/snapshot.h"
#include "sync/wire/ops.h"

namespace velbrin::sync::snapshot {

namespace {

auto log() { return logging::logger("velbrin_lib::sync::snapshot"); }

Result<void> record_enrolment(const db::Connection& conn, std::string_view user_id, std::string_view device_id,
                              std::int64_t enrolled_at_ms, bool enable) {
  // The UPDATE below would change nothing, and report no error, if row 1 were missing. An existing
  // row keeps its cursor.
  constexpr std::string_view kEnsureRow = "INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)";
  if (auto r = conn.execute(kEnsureRow); !r) return fail(r.error());
  if (auto r = conn.execute(
          "UPDATE sync_state\n            SET user_id = ?, device_id = ?, enrolled_at_ms = ?\n            WHERE id = 1",
          {user_id, device_id, enrolled_at_ms});
      !r)
    return fail(r.error());
  // A false value leaves the enabled column as it is; it does not switch sync off.
  if (enable) {
    if (auto r = conn.execute(kEnsureRow); !r) return fail(r.error());
    if (auto r = conn.execute("UPDATE sync_state SET enabled = ? WHERE id = 1", {1}); !r) return fail(r.error());
  }
  return ok();
}

}  // namespace

bool relay_has_history(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id) {
  auto page = wire::get_ops(relay_url, device, user_id, 0, 1, std::nullopt);
  if (!page) {
    log()->warn("join: could not ask the relay for history ({}) — keeping this device's pages",
                wire::display_wire_error(page.error()));
    // record_join removes pages only on true, so a relay error must not count as history.
    return false;
  }
  return !page->ops.empty();
}

Result<std::uint64_t> record_join(db::DbHandle& db, std::string_view relay_url, const keys::DeviceKeys& device,
                                  std::string_view user_id, std::string_view device_id, std::int64_t enrolled_at_ms,
                                  bool enable, op_log::OpLogEngine* engine) {
  const bool history = relay_has_history(relay_url, device, user_id);
  auto g = db.lock();
  if (!g) return fail(g.error());
  const auto& conn = g->conn();
  if (!history) {
    if (auto r = record_enrolment(conn, user_id, device_id, enrolled_at_ms, enable); !r) return fail(r.error());
    return 0;
  }
  if (auto b = conn.execute_batch("BEGIN DEFERRED"); !b) return fail(b.error());
  // The lambda gathers each failure after BEGIN, a failed COMMIT included, into one result, so a
  // single ROLLBACK serves them all.
  auto removed = [&]() -> Result<std::uint64_t> {
    if (auto r = record_enrolment(conn, user_id, device_id, enrolled_at_ms, enable); !r) return fail(r.error());
    // If the device holds real writing, this removes nothing and is no error, so the enrolment
    // still commits.
    auto n = clear_blank_placeholders_noting_known(conn);
    if (!n) return fail(n.error());
    if (engine)
      if (auto r = record_placeholder_removals(conn, *engine, n->known_elsewhere); !r) return fail(r.error());
    if (auto c = conn.execute_batch("COMMIT"); !c) return fail(c.error());
    return n->removed;
  }();
  if (!removed) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(removed.error());
  }
  if (*removed > 0)
    log()->info("join: removed {} blank placeholder page(s) so the first pull can start from a snapshot", *removed);
  return *removed;
}

}  // namespace velbrin::sync::snapshot
