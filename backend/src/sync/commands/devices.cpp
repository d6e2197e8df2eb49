/*
 * Runs the account and device operations against the relay and turns their outcomes into JSON
 * values, device views or error texts. Apart from the health check, each operation first takes
 * copies of the relay URL, user id and device keys from the database, then talks to the relay with
 * those copies. Whatever must change or be read locally follows under a fresh lock, after the
 * relay has answered. Where relay and local state both change, the relay goes first, so a refusal
 * there leaves the local side alone.
 */
#include "sync/commands/devices.h"

#include <utility>

#include <fmt/format.h>

#include "sync/commands/reset.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/frame.h"
#include "sync/wire/http.h"
#include "text/white_space.h"

namespace velbrin::sync::commands {

namespace {

// Owned copies of what a relay call needs, so they stay valid after the database lock is gone.
struct Checked {
  std::string relay_url;
  std::string user_id;  // empty when not asked for
  keys::DeviceKeys device;
};

// Reads the config and the keys under one lock; the guard ends with this function, before the
// caller reaches the relay. The first gap decides the error: device keys, then relay URL, then
// user id. needs_user only makes a missing user id an error; a stored one is copied either way.
Result<Checked> device_check(db::DbHandle& db, bool needs_user) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto cfg = config::load(g->conn());
  if (!cfg) return fail(cfg.error());
  auto device = keys::load_device_keys(g->conn());
  if (!device) return fail(device.error());
  if (!*device) return fail("device not configured");
  if (!cfg->relay_url) return fail("relay_url not set");
  if (needs_user && !cfg->user_id) return fail("not enrolled");
  return Checked{*cfg->relay_url, cfg->user_id.value_or(""), std::move(**device)};
}

// Wording for error messages only. A status outside the table, such as 599, gets the default text,
// so the number printed beside it is what tells such cases apart.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

}  // namespace

// Sets the same seven keys for every device, so a reader finds the key of an optional field even
// when the field has no value.
dispatch::Value DeviceView::to_json() const {
  dispatch::Value v = dispatch::Value::object();
  v["id"] = id;
  v["label"] = label;
  v["created_at"] = created_at;
  v["revoked_at"] = dispatch::to_value(revoked_at);
  v["device_kex_pub"] = dispatch::to_value(device_kex_pub);
  v["device_sign_pub"] = device_sign_pub;
  v["last_seen_ms"] = dispatch::to_value(last_seen_ms);
  return v;
}

// MAX over no matching rows still yields one row holding NULL, which opt_integer reads as an empty
// optional; a failed query gives the same answer. Rows in states other than 'received' don't
// count, even if they carry this device id.
std::optional<std::int64_t> last_seen_ms(const db::Connection& conn, std::string_view device_id) {
  auto v = conn.query_row("SELECT MAX(created_at) FROM op_log WHERE device_id = ?1 AND state = 'received'",
                          {std::string(device_id)}, [](const db::Row& r) { return r.opt_integer(0); });
  if (!v) return std::nullopt;
  return *v;
}

// Runs one last_seen_ms query per device, so conn must stay usable for the whole loop. The
// initialiser below is positional: its order has to follow the fields of DeviceView, and two
// swapped fields of the same type would still compile. A missing label becomes empty text.
std::vector<DeviceView> to_device_views(const db::Connection& conn, const std::vector<rotation::DeviceInfo>& devices) {
  std::vector<DeviceView> out;
  out.reserve(devices.size());
  for (const auto& d : devices)
    out.push_back(DeviceView{d.id, d.label.value_or(""), d.created_at, d.revoked_at, d.device_kex_pub,
                             d.device_sign_pub, last_seen_ms(conn, d.id)});
  return out;
}

Result<dispatch::Value> sync_quota(db::DbHandle& db) {
  auto c = device_check(db, true);
  if (!c) return fail(c.error());
  auto q = wire::get_quota(c->relay_url, c->device, c->user_id);
  if (!q) return fail("quota failed: " + wire::display_wire_error(q.error()));
  dispatch::Value v = dispatch::Value::object();
  v["used"] = q->used;
  v["cap"] = dispatch::to_value(q->cap);
  v["tier"] = q->tier;
  return v;
}

Result<std::vector<DeviceView>> sync_list_devices(db::DbHandle& db) {
  auto c = device_check(db, true);
  if (!c) return fail(c.error());
  auto list = wire::devices::list_devices(c->relay_url, c->device, c->user_id);
  if (!list) return fail("list devices failed: " + wire::display_wire_error(list.error()));
  // A second lock is needed because device_check gave up its own before the relay call, and the
  // last-seen queries need a connection.
  auto g = db.lock();
  if (!g) return fail(g.error());
  return to_device_views(g->conn(), *list);
}

// The revocation at the relay comes before the key rotation. When only the rotation fails, the
// device is already revoked, and the error text says so to keep the two outcomes apart.
Result<void> sync_revoke_device(db::DbHandle& db, std::string_view target_device_id) {
  auto c = device_check(db, true);
  if (!c) return fail(c.error());
  if (auto r = wire::devices::revoke_device(c->relay_url, c->device, c->user_id, target_device_id); !r)
    return fail("revoke failed: " + wire::display_wire_error(r.error()));
  // When the target is this device itself, the work ends here and no rotation is started.
  if (target_device_id == c->device.device_id.to_string()) return {};
  wire::epochs::RelayEpochs epochs(c->relay_url, c->user_id, c->device);
  if (auto r = rotation::rotate_or_keep_pending(db, c->device, epochs, target_device_id); !r)
    return fail("device revoked, but key rotation failed: " + r.error().message);
  return {};
}

// The local sync state is cleared only once the relay has accepted the deletion; after a failed
// call the keys and the enrolment are still there, so the command can be repeated.
Result<void> sync_delete_account(db::DbHandle& db) {
  auto c = device_check(db, true);
  if (!c) return fail(c.error());
  if (auto r = wire::delete_user(c->relay_url, c->device, c->user_id); !r) {
    // This one code is returned bare, without the "delete failed: " prefix, so it can be compared
    // as an exact string.
    if (const auto* relay = std::get_if<wire::wire_error::Relay>(&r.error()); relay && relay->code == "endpoint_disabled")
      return fail("endpoint_disabled");
    return fail("delete failed: " + wire::display_wire_error(r.error()));
  }
  return clear_sync_state(db);
}

// Works without a stored user id, since the device keys alone go with the request. An error
// answered by the relay comes back as its bare code, while other errors get the "set_email failed:
// " prefix.
Result<void> sync_set_account_email(db::DbHandle& db, std::string_view email, std::string_view password) {
  auto c = device_check(db, false);
  if (!c) return fail(c.error());
  if (auto r = wire::set_account_email(c->relay_url, c->device, email, password); !r) {
    if (const auto* relay = std::get_if<wire::wire_error::Relay>(&r.error())) return fail(relay->code);
    return fail("set_email failed: " + wire::display_wire_error(r.error()));
  }
  return {};
}

Result<dispatch::Value> sync_account_email_status(db::DbHandle& db) {
  auto c = device_check(db, false);
  if (!c) return fail(c.error());
  auto s = wire::get_email_status(c->relay_url, c->device);
  if (!s) return fail("email_status failed: " + wire::display_wire_error(s.error()));
  dispatch::Value v = dispatch::Value::object();
  v["email"] = dispatch::to_value(s->email);
  v["verified"] = s->verified;
  return v;
}

Result<dispatch::Value> sync_relay_health(std::string_view relay_url) {
  // Trimming has to come before the slash loop, because a trailing space would hide the slashes
  // from it. "host// " becomes "host", so appending "/healthz" gives a single slash.
  std::string url(text::trim(relay_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto v = config::validate_relay_url(url); !v) return fail(v.error());
  // The client keeps the frame's redirect rule: https only, plain http only for a loopback relay.
  auto client = wire::RelayClient::build(
      {.time_limit_s = 5, .max_redirects = 5, .connect_timeout_s = std::nullopt, .keepalive_idle_s = std::nullopt});
  if (!client) return fail("client build: " + wire::display_wire_error(client.error()));
  auto res = std::move(*client).send("GET", url + "/healthz", {}, std::nullopt);
  if (!res) return fail(fmt::format("can't reach {}: {}", url, res.error().message));
  if (!wire::ok_status(*res)) return fail(fmt::format("relay returned {} {}", res->status(), reason_phrase(res->status())));
  // Reading can still fail after a good status. A transport error at this point is worded like an
  // unreachable relay, and the remaining errors are reported as decoding failures.
  auto body = wire::read_body(*res, kMaxHealthBody, "healthz");
  if (!body) {
    if (const auto* t = std::get_if<wire::wire_error::Transport>(&body.error()))
      return fail(fmt::format("can't reach {}: {}", url, t->text));
    return fail("decode healthz: " + wire::display_wire_error(body.error()));
  }
  // The parser reports malformed JSON by throwing; catching it here keeps the failure inside the
  // Result, as with the errors above.
  try {
    return dispatch::Value::parse(*body);
  } catch (const std::exception& e) {
    return fail(std::string("decode healthz: ") + e.what());
  }
}

}  // namespace velbrin::sync::commands
