// Devices, quota and the account: listing and revoking devices, publishing a device's key
// agreement key, the quota, the account e-mail and deleting the account.
#include "relay/src/router.h"

#include <sodium.h>

#include <spdlog/spdlog.h>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "sync/primitives/uuid.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

// Absent optional values are written as null, not left out, so a client finds the same six keys
// for each device. The ordered type keeps them in the order assigned here.
nlohmann::ordered_json device_json(const DeviceRow& d) {
  nlohmann::ordered_json o;
  o["id"] = d.id;
  o["label"] = d.label ? Json(*d.label) : Json(nullptr);
  o["created_at"] = d.created_at;
  o["revoked_at"] = d.revoked_at ? Json(*d.revoked_at) : Json(nullptr);
  o["device_kex_pub"] = d.device_kex_pub ? Json(*d.device_kex_pub) : Json(nullptr);
  o["device_sign_pub"] = d.device_sign_pub;
  return o;
}

Outcome<void> list_devices(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(rows, ctx.store->list_devices(uid));
  nlohmann::ordered_json out;
  // Set to an array before the loop, so an account without rows answers [] and not null.
  out["devices"] = Json::array();
  for (const auto& d : rows) out["devices"].push_back(device_json(d));
  send_json(res, 200, out);
  return {};
}

// A device may revoke another of its account, or itself, since the signer is not compared with the
// target.
Outcome<void> revoke_device(Context& ctx, const Request& req, Response& res, const std::string& uid,
                            const std::string& target) {
  TRYV(ctx.signed_device(req, uid));
  TRY(d, ctx.store->find_device(target));
  // An id from another account gets the same 404 as an unknown one, so the answer does not tell
  // that the device exists elsewhere.
  if (!d || d->user_id != uid) return refuse(404, "not_found", "unknown device");
  TRY(changed, ctx.store->revoke_device(uid, target));
  if (changed) spdlog::info("relay: device revoked");
  // Runs after the store has the revocation, so a stream opened again is judged against the
  // revoked row. It also runs when changed is false; only the log line depends on that.
  ctx.hub.close_device(uid, target, "device_revoked");
  res.status = 204;
  return {};
}

Outcome<void> put_kex(Context& ctx, const Request& req, Response& res, const std::string& uid,
                      const std::string& target) {
  TRY(dev, ctx.signed_device(req, uid));
  // The signature proves which device is calling, and its id must equal the one in the path, so
  // one device cannot replace the key of another in the same account.
  if (dev.id != target) return refuse(403, "forbidden", "a device publishes only its own key");
  TRY(obj, body_object(req));
  TRY(pub, str_field(obj, "device_kex_pub"));
  // Decoding only checks the form; the base64 text itself is what gets stored.
  if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "device_kex_pub is not 32 bytes of base64");
  TRYV(ctx.store->set_device_kex(target, pub));
  res.status = 204;
  return {};
}

Outcome<void> quota(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(used, ctx.store->used_bytes(uid));
  nlohmann::ordered_json out;
  out["used"] = used;
  // Cap and tier come from the same option: unset gives null and "unlimited", while a cap of 0
  // still counts as "capped".
  out["cap"] = ctx.opt.quota_cap ? Json(*ctx.opt.quota_cap) : Json(nullptr);
  out["tier"] = ctx.opt.quota_cap ? "capped" : "unlimited";
  send_json(res, 200, out);
  return {};
}

Outcome<void> email_status(Context& ctx, const Request& req, Response& res) {
  // The path holds no user id, so no account is passed in and the signing device's own row
  // supplies it.
  TRY(dev, ctx.signed_device(req, std::nullopt));
  TRY(e, ctx.store->email_status(dev.user_id));
  nlohmann::ordered_json out;
  out["email"] = e.email ? Json(*e.email) : Json(nullptr);
  out["verified"] = e.verified;
  send_json(res, 200, out);
  return {};
}

// Checks run from signature to relay option to body, and the costly password hash comes last,
// after the refusals that need no such work.
Outcome<void> set_email(Context& ctx, const Request& req, Response& res) {
  TRY(dev, ctx.signed_device(req, std::nullopt));
  if (!ctx.opt.account_email) return refuse(403, "endpoint_disabled", "account e-mail is turned off on this relay");
  TRY(obj, body_object(req));
  TRY(email, str_field(obj, "email"));
  TRY(password, str_field(obj, "password"));
  auto at = email.find('@');
  // Needs at least one byte on each side of the first @: "a@b" passes, while "@b" (at is 0) and
  // "a@" (at + 1 equals the size, 2) are refused. Line breaks are refused because the address goes
  // into the To: header below, where one would start a new header.
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size() ||
      email.find_first_of(" \t\r\n<>") != std::string::npos)
    return refuse(400, "bad_email", "not an e-mail address");
  // Counts bytes, not characters: four two-byte letters are enough. The upper limit bounds what is
  // handed to the hash.
  if (password.size() < 8 || password.size() > 1024)
    return refuse(400, "bad_password", "password must have 8 to 1024 bytes");
  char hash[crypto_pwhash_STRBYTES];
  // Writes a zero-terminated string that includes salt and cost settings, so no separate salt is
  // stored. It fails mainly when its memory cannot be had, hence 503 and not a client error.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return refuse(503, "busy", "could not hash the password");
  // The plain token goes only into the mail; the store gets its hash, and verify_email hashes the
  // incoming token the same way to find it.
  std::string token = sync::primitives::Uuid::random_v4().to_string();
  // Stored before the mail is queued, so the link has a matching hash by the time it can be
  // opened.
  TRYV(ctx.store->set_email(dev.user_id, email, hash, hash_token(token)));
  if (!ctx.store->queue_mail("To: " + email + "\r\nSubject: Confirm your e-mail address\r\n\r\n" + ctx.opt.prefix +
                             "/v1/account/verify-email?token=" + token + "\r\n"))
    return refuse(502, "mail_failed", "could not queue the confirmation mail");
  res.status = 204;
  return {};
}

Outcome<void> verify_email(Context& ctx, const Request& req, Response& res) {
  std::string token = req.get_param_value("token");
  // A missing parameter reads as an empty string and ends here too. Malformed and unmatched tokens
  // share one answer.
  if (!is_uuid_text(token)) return refuse(404, "not_found", "unknown confirmation link");
  TRY(okv, ctx.store->verify_email(hash_token(token)));
  if (!okv) return refuse(404, "not_found", "unknown confirmation link");
  res.status = 200;
  res.set_content("e-mail address confirmed\n", "text/plain");
  return {};
}

Outcome<void> delete_user(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  if (!ctx.opt.account_deletion)
    return refuse(403, "endpoint_disabled", "account deletion is turned off on this relay");
  TRYV(ctx.store->delete_user(uid));
  // Told to open streams only once the delete has succeeded; a store failure returns earlier and
  // leaves them open.
  ctx.hub.publish(uid, "closed", "account_deleted");
  spdlog::info("relay: account deleted");
  res.status = 204;
  return {};
}

}  // namespace

// The handlers hold ctx by reference, so it must outlive the router. matches[1] is the account id
// from kUserPath and matches[2] the device id from kUuid; adding a capture group before them would
// shift both.
void install_account_routes(Router& r, Context& ctx) {
  r.add("GET", kUserPath + "/devices", Access::Signed,
        [&ctx](const Request& q, Response& s) { return list_devices(ctx, q, s, q.matches[1]); });
  r.add("DELETE", kUserPath + "/devices/" + kUuid, Access::Signed,
        [&ctx](const Request& q, Response& s) { return revoke_device(ctx, q, s, q.matches[1], q.matches[2]); });
  r.add("PUT", kUserPath + "/devices/" + kUuid + "/kex", Access::Signed,
        [&ctx](const Request& q, Response& s) { return put_kex(ctx, q, s, q.matches[1], q.matches[2]); });
  r.add("GET", kUserPath + "/quota", Access::Signed,
        [&ctx](const Request& q, Response& s) { return quota(ctx, q, s, q.matches[1]); });
  r.add("DELETE", kUserPath, Access::Signed,
        [&ctx](const Request& q, Response& s) { return delete_user(ctx, q, s, q.matches[1]); });
  r.add("GET", "/v1/account/email-status", Access::Signed,
        [&ctx](const Request& q, Response& s) { return email_status(ctx, q, s); });
  r.add("POST", "/v1/account/email", Access::Signed,
        [&ctx](const Request& q, Response& s) { return set_email(ctx, q, s); });
  // Opened from a link in a mail, where no device can sign, so the token alone identifies the
  // request.
  r.add("GET", "/v1/account/verify-email", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return verify_email(ctx, q, s); });
}

}  // namespace velbrin::relay
