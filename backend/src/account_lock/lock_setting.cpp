#include "account_lock/lock_setting.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "logging/log.h"
#include "op_log/emit.h"

namespace velbrin::account_lock {

using nlohmann::json;

std::string lock_to_json(const AccountLock& lock) {
  if (!lock.on || !lock.passphrase) return std::string(kOffText);
  json j = json::object();
  j["on"] = true;
  j["passphrase"] = *lock.passphrase;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<AccountLock> parse_lock(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto on = j.find("on");
  if (on == j.end() || !on->is_boolean()) return std::nullopt;
  if (!on->get<bool>()) return AccountLock{};
  auto p = j.find("passphrase");
  if (p == j.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
  return AccountLock{p->get<std::string>(), true};
}

std::optional<AccountLock> read_lock_setting(const db::Connection& conn) {
  auto v = conn.query_row("SELECT value FROM settings WHERE key = ?1", {std::string(kLockKey)},
                          [](const db::Row& r) { return r.opt_text(0); });
  if (!v || !*v) return std::nullopt;
  return parse_lock(**v);
}

Result<void> store_lock_setting(const db::Connection& conn, op_log::OpLogEngine* engine, const AccountLock& lock) {
  // The value must carry the passphrase byte for byte: a text JSON cannot hold as it is would be
  // stored altered and key the other devices' files differently.
  if (lock.on && lock.passphrase) {
    try {
      (void)json(*lock.passphrase).dump();
    } catch (const json::exception&) {
      return fail("the passphrase is not valid text");
    }
  }
  const std::string value = lock_to_json(lock);
  if (auto r = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                            {std::string(kLockKey), value});
      !r)
    return fail(r.error());
  // Once the new value is recorded, no earlier operation may keep an older passphrase.
  if (engine && op_log::emit_setting_op(*engine, conn, kLockKey, value)) {
    // Like the recording itself, a failed scrub never fails the write; the next one catches up.
    if (auto r = scrub_older_lock_ops(conn); !r)
      logging::logger("velbrin_lib::account_lock")->warn("account_lock scrub of older operations failed: {}",
                                                         r.error().message);
  }
  return ok();
}

Result<void> set_encryption_enabled(const db::Connection& conn, bool enabled) {
  if (auto r = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('encryption_enabled', ?1)",
                            {std::string(enabled ? "true" : "false")});
      !r)
    return fail(r.error());
  return ok();
}

namespace {

struct StoredOp {
  std::string id;
  db::Blob payload;
};

// Every setting_op row, newest first (by hlc_ts, then by insertion).
Result<std::vector<StoredOp>> setting_ops_newest_first(const db::Connection& conn) {
  return conn.query_map(
      "SELECT op_id, payload_blob FROM op_log WHERE op_kind = 'setting_op' ORDER BY hlc_ts DESC, rowid DESC", {},
      [](const db::Row& r) -> Result<StoredOp> {
        auto id = r.text(0);
        if (!id) return fail(id.error());
        // A payload stored as text reads as its bytes too.
        db::Blob b;
        if (auto bl = r.blob(1)) {
          b = std::move(*bl);
        } else if (auto t = r.text(1)) {
          b.assign(t->begin(), t->end());
        }
        return StoredOp{std::move(*id), std::move(b)};
      });
}

// The payload of an account_lock setting_op, or discarded for any other payload.
json lock_payload(const db::Blob& bytes) {
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json(json::value_t::discarded);
  auto key = j.find("key");
  if (key == j.end() || !key->is_string() || key->get_ref<const std::string&>() != kLockKey)
    return json(json::value_t::discarded);
  return j;
}

// Whether a stored "value" carries a passphrase: the setting text on with one, or (as a peer may
// have written it) the lock as an object holding "passphrase".
bool carries_passphrase(const json& value, bool objects_too) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (objects_too) {
      // Any stored form naming a passphrase goes, also one that says "off" beside it.
      auto inner = json::parse(text, nullptr, false);
      if (!inner.is_discarded() && inner.is_object() && inner.contains("passphrase")) return true;
    }
    auto lock = parse_lock(text);
    return lock && lock->on && lock->passphrase;
  }
  return objects_too && value.is_object() && value.contains("passphrase");
}

Result<void> write_off_value(const db::Connection& conn, const StoredOp& op, json& payload) {
  auto& value = payload["value"];
  value = value.is_object() ? json::parse(kOffText) : json(std::string(kOffText));
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto r = conn.execute("UPDATE op_log SET payload_blob = ?1 WHERE op_id = ?2",
                            {db::Blob(text.begin(), text.end()), op.id});
      !r)
    return fail(r.error());
  return ok();
}

}  // namespace

Result<std::int64_t> rewrite_lock_ops(const db::Connection& conn) {
  auto rows = setting_ops_newest_first(conn);
  if (!rows) return fail(rows.error());
  std::int64_t n = 0;
  for (const auto& op : *rows) {
    json j = lock_payload(op.payload);
    if (j.is_discarded()) continue;
    auto value = j.find("value");
    if (value == j.end() || !carries_passphrase(*value, false)) continue;
    if (auto r = write_off_value(conn, op, j); !r) return fail(r.error());
    ++n;
  }
  return n;
}

Result<std::int64_t> scrub_older_lock_ops(const db::Connection& conn) {
  auto rows = setting_ops_newest_first(conn);
  if (!rows) return fail(rows.error());
  std::int64_t n = 0;
  bool newest_seen = false;
  for (const auto& op : *rows) {
    json j = lock_payload(op.payload);
    if (j.is_discarded()) continue;
    if (!newest_seen) {
      newest_seen = true;  // the latest word on the lock stays as recorded
      continue;
    }
    auto value = j.find("value");
    if (value == j.end() || !carries_passphrase(*value, true)) continue;
    if (auto r = write_off_value(conn, op, j); !r) return fail(r.error());
    ++n;
  }
  return n;
}

Result<void> scrub_lock_passphrase(const db::Connection& conn) {
  if (auto lock = read_lock_setting(conn); lock && lock->on) {
    if (auto r = store_lock_setting(conn, nullptr, AccountLock{}); !r) return r;
  }
  if (auto r = rewrite_lock_ops(conn); !r) return fail(r.error());
  return ok();
}

Result<std::string> read_database_path(const db::Connection& conn) {
  return conn.query_row("PRAGMA database_list", {}, [](const db::Row& r) -> Result<std::string> {
    auto f = r.opt_text(2);
    if (!f) return fail(f.error());
    return f->value_or(std::string());
  });
}

}  // namespace velbrin::account_lock
