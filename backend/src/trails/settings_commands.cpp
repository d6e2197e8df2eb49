/*
 * Reads and writes preferences as text rows, and gives typed access to the lock timeout and the
 * onboarding mark. Each function takes the database lock itself and hands the open connection to
 * its helpers, which therefore must not lock again. A write stores the row, then records the
 * operation, then nudges the sync worker; if storing fails, neither of the later steps runs. Reads
 * keep "no row" apart from a database error, and the typed reads also tolerate values that are not
 * text.
 */
#include "trails/settings_commands.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_lock/lock_setting.h"
#include "commands/shared.h"
#include "json/write.h"
#include "logging/log.h"
#include "op_log/emit.h"

namespace velbrin::trails {

using commands::absent_if_no_rows;
using commands::db_error_to_string;
using commands::poison_error_to_string;

namespace {

constexpr std::string_view kUpsert = "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";

// Expects the caller to hold the lock. absent_if_no_rows turns the "no rows" error into an empty
// optional, so what still counts as a failure afterwards is a real database error.
Result<std::optional<std::string>> read_value(const db::Connection& conn, std::string_view sql, const db::Params& p) {
  auto v = conn.query_row(sql, p, [](const db::Row& r) { return r.text(0); });
  auto found = absent_if_no_rows(std::move(v));
  if (!found) return fail(db_error_to_string(found.error()));
  return *found;
}

// The tail every write shares once its row is stored: record, scrub an older lock passphrase,
// nudge. Recording never fails the command.
void record_and_nudge(op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot, const db::Connection& conn,
                      std::string_view key, const std::string& value) {
  // Scrubbing depends on this result: the older passphrase operations are touched only once a
  // newer one has been recorded to replace them.
  const bool recorded = op_log::emit_setting_op(engine, conn, key, value);
  if (recorded && key == kAccountLockKey) {
    if (auto s = account_lock::scrub_older_lock_ops(conn); !s) {
      // The error is the database's text; it never holds a payload.
      logging::logger("velbrin_lib::commands")->warn("account_lock scrub of older operations failed: {}",
                                                     s.error().message);
    }
  }
  // Runs whether or not the operation was recorded or the scrub succeeded.
  sync::config::nudge_sync_worker(slot, conn);
}

Result<void> write_setting(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                           std::string_view key, const std::string& value) {
  // The guard lives to the end of the function, so no other holder of the lock can get between
  // storing the row and recording it.
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  if (auto w = g->conn().execute(kUpsert, {key, value}); !w) return fail(db_error_to_string(w.error()));
  record_and_nudge(engine, slot, g->conn(), key, value);
  return ok();
}

}  // namespace

// "+5" gives 5 and "-1" gives -1, while "", "-", " 5" and "5.0" give nullopt.
std::optional<std::int64_t> parse_i64_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  // A sign with no digits after it.
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'; parse the digits with the sign they carry.
  std::string digits;
  digits.reserve(s.size() - start + 1);
  if (negative) digits.push_back('-');
  digits.append(s.substr(start));
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Overflow shows up in ec: 9223372036854775808 gives nullopt. With its minus sign the same
  // number is the smallest 64-bit value and parses, which is why the sign is parsed together with
  // the digits.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> get_setting(db::DbHandle& db, std::string_view key) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  return read_value(g->conn(), "SELECT value FROM settings WHERE key = ?", {key});
}

Result<void> set_setting(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                         std::string_view key, std::string_view value) {
  return write_setting(db, engine, slot, key, std::string(value));
}

Result<std::optional<std::int64_t>> get_lock_timeout(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // A NULL value cannot be stored (NOT NULL), but a non-text value reads as unparsable, not as an error.
  auto v = g->conn().query_row("SELECT value FROM settings WHERE key = 'lock_timeout_minutes'", {},
                               [](const db::Row& r) -> Result<std::optional<std::string>> {
                                 if (r.storage_class(0) != db::StorageClass::Text) return std::optional<std::string>{};
                                 return r.opt_text(0);
                               });
  auto found = absent_if_no_rows(std::move(v));
  if (!found) return fail(db_error_to_string(found.error()));
  // Two layers of absence: the outer optional is empty when there is no row, the inner one when
  // the value is not text. Both answer nullopt.
  if (!*found || !**found) return std::optional<std::int64_t>{};
  return parse_i64_decimal(***found);
}

Result<void> set_lock_timeout(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                              std::int64_t minutes) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // Plain decimal with a '-' where needed, the form parse_i64_decimal reads back. The same text is
  // stored and recorded.
  const std::string text = std::to_string(minutes);
  if (auto w = g->conn().execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('lock_timeout_minutes', ?)",
                                 {text});
      !w)
    return fail(db_error_to_string(w.error()));
  record_and_nudge(engine, slot, g->conn(), "lock_timeout_minutes", text);
  return ok();
}

Result<void> mark_onboarding_complete(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  if (auto w = g->conn().execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', 'true')");
      !w)
    return fail(db_error_to_string(w.error()));
  // The recorded key and value repeat the literals in the SQL above; check_onboarding_complete
  // compares with exactly this text, so all of them have to change together.
  record_and_nudge(engine, slot, g->conn(), "onboarding_complete", "true");
  return ok();
}

Result<bool> check_onboarding_complete(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // A value stored as another class than text is not "true" either.
  auto v = g->conn().query_row("SELECT value FROM settings WHERE key = 'onboarding_complete'", {},
                               [](const db::Row& r) -> Result<std::optional<std::string>> {
                                 if (r.storage_class(0) != db::StorageClass::Text) return std::optional<std::string>{};
                                 return r.opt_text(0);
                               });
  auto found = absent_if_no_rows(std::move(v));
  if (!found) return fail(db_error_to_string(found.error()));
  // A missing row, a value that is not text, and other text such as "TRUE" or "1" all answer false
  // without an error.
  const bool is_true = found->has_value() && found->value().has_value() && *found->value() == "true";
  return is_true;
}

Result<void> set_close_to_tray(std::atomic<bool>& close_to_tray, db::DbHandle& db, op_log::OpLogEngine& engine,
                               sync::config::WorkerSlot& slot, bool enabled) {
  // Done before the lock is taken, so the flag keeps its new value even when the write below
  // returns an error.
  close_to_tray.store(enabled);
  return write_setting(db, engine, slot, "close_to_tray", enabled ? "true" : "false");
}

}  // namespace velbrin::trails
