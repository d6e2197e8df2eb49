/*
 * Makes the relay's small signed JSON calls for devices, quota, account email and user deletion.
 * Each request is signed with the device's keys and goes to one of two helpers: call_no_data when
 * the status is the whole answer, call_decode when a body must be read and parsed. The parsers
 * take plain text and touch no network, so they can be used on their own. A request holds only a
 * pointer to the device keys, which must stay alive until the call returns.
 */
#include "sync/wire/devices.h"

#include <fmt/format.h>

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/primitives/x25519.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire {

namespace {

// A field that fails to read rejects the whole device. label, revoked_at and device_kex_pub go
// through the optional readers, while id and created_at are required.
Result<devices::DeviceInfo> read_device(const nlohmann::json& v) {
  auto obj = record_object(v, {"id", "label", "created_at", "revoked_at", "device_kex_pub", "device_sign_pub"},
                           "struct DeviceInfo");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct DeviceInfo");
  if (!f) return fail(f.error());
  devices::DeviceInfo d;
  auto id = f->string("id");
  if (!id) return fail(id.error());
  auto label = f->opt_string("label");
  if (!label) return fail(label.error());
  auto created = f->i64("created_at");
  if (!created) return fail(created.error());
  auto revoked = f->opt_i64("revoked_at");
  if (!revoked) return fail(revoked.error());
  auto kex = f->opt_string("device_kex_pub");
  if (!kex) return fail(kex.error());
  // This key may be absent, and the member then keeps its default. When present it is read as a
  // required string, unlike the optional fields above.
  if (f->has("device_sign_pub")) {
    auto sign = f->string("device_sign_pub");
    if (!sign) return fail(sign.error());
    d.device_sign_pub = std::move(*sign);
  }
  d.id = std::move(*id);
  d.label = std::move(*label);
  d.created_at = *created;
  d.revoked_at = *revoked;
  d.device_kex_pub = std::move(*kex);
  return d;
}

// Signed call whose success carries no data: the body is not read.
WireResult<void> call_no_data(std::string_view relay_url, Request req) {
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  return {};
}

// Errors from sending and from a non-success status pass through with their own kind. After a
// success status, an unreadable body and a failed parse both become a transport error that starts,
// for example, with "decode quota: ", so a caller cannot tell them apart by kind. The attachment
// object calls differ: there a bad JSON record is a malformed error.
template <typename T, typename Parse>
WireResult<T> call_decode(std::string_view relay_url, const Request& req, std::string_view name, Parse parse) {
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  auto bytes = read_body(*res, kMaxControlBody, "response");
  if (!bytes) {
    const WireError& e = bytes.error();
    // read_body must fail only as Transport or Malformed: std::get throws std::bad_variant_access
    // for another alternative, so a new error kind there needs a branch here.
    std::string why = std::holds_alternative<wire_error::Transport>(e) ? std::get<wire_error::Transport>(e).text
                                                                       : std::get<wire_error::Malformed>(e).text;
    return transport(fmt::format("decode {}: {}", name, why));
  }
  auto rec = parse(*bytes);
  if (!rec) return transport(fmt::format("decode {}: {}", name, rec.error().message));
  return std::move(*rec);
}

}  // namespace

namespace devices {

// An empty array is a valid answer and gives an empty list. One device that cannot be read fails
// the whole list, so a caller does not get a partial one.
Result<std::vector<DeviceInfo>> parse_list_devices_response(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"devices"}, "struct ListDevicesResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct ListDevicesResponse");
  if (!f) return fail(f.error());
  auto list = f->get("devices");
  if (!list) return fail(list.error());
  // This check must come before the loop: nlohmann iterators also walk the values of an object or
  // a single scalar, so a wrong type would not stop there by itself.
  if (!(*list)->is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence (field `devices`)", json::describe(**list)));
  std::vector<DeviceInfo> out;
  for (const auto& d : **list) {
    auto dev = read_device(d);
    if (!dev) return fail(dev.error());
    out.push_back(std::move(*dev));
  }
  return out;
}

// Revoked devices are not filtered out: whatever the relay lists is returned, and callers tell
// them by revoked_at.
WireResult<std::vector<DeviceInfo>> list_devices(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/devices", user_id));
  req.signer = &device;
  req.time_limit_s = 15;
  return call_decode<std::vector<DeviceInfo>>(relay_url, req, "list_devices", parse_list_devices_response);
}

// Signer and target are separate: device signs the request, and target may be another device or
// the same one, as nothing here compares them. Both ids are checked before they go into the path.
WireResult<void> revoke_device(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view target) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  if (auto c = check_uuid_value(target, "device id"); !c) return wire_fail(c.error());
  Request req("DELETE", fmt::format("/v1/users/{}/devices/{}", user_id, target));
  req.signer = &device;
  req.time_limit_s = 15;
  return call_no_data(relay_url, std::move(req));
}

// kex_pub is expected ready-encoded and goes into the JSON unchanged; backfill_device_kex passes
// the base64 text of the X25519 public key.
WireResult<void> put_device_kex(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                                std::string_view device_id, std::string_view kex_pub) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  if (auto c = check_uuid_value(device_id, "device id"); !c) return wire_fail(c.error());
  nlohmann::ordered_json body;
  body["device_kex_pub"] = std::string(kex_pub);
  Request req("PUT", fmt::format("/v1/users/{}/devices/{}/kex", user_id, device_id), json::dump_compact(body),
              "application/json");
  // The other request here with a JSON body, the account email POST, keeps the default header
  // place; this one has to set it explicitly.
  req.content_type_place = ContentTypePlace::AfterSignature;
  req.signer = &device;
  req.time_limit_s = 15;
  return call_no_data(relay_url, std::move(req));
}

// Publishes this device's key-exchange public key when the relay lists the device without one.
// True is answered only after the PUT succeeded. False means that nothing was sent, either because
// a key is already listed or because the device is not in the list at all. A key that is already
// listed is not compared with the local one.
WireResult<bool> backfill_device_kex(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id) {
  auto list = list_devices(relay_url, device, user_id);
  if (!list) return wire_fail(list.error());
  std::string me = device.device_id.to_string();
  bool missing = false;
  for (const auto& d : *list) {
    // Ids are compared as text, so the relay's spelling must equal that of to_string; a different
    // letter case would count as not listed.
    if (d.id == me && !d.device_kex_pub) {
      missing = true;
      break;
    }
  }
  if (!missing) return false;
  // Derived from the private key only once it is needed; just the public half goes into the
  // request.
  std::string pub = encoding::base64_encode(primitives::x25519_public(device.device_kex.span()));
  auto put = put_device_kex(relay_url, device, user_id, me, pub);
  if (!put) return wire_fail(put.error());
  return true;
}

}  // namespace devices

// cap is optional, and a missing one is passed on as empty rather than as 0, so callers must test
// it before comparing it with used.
Result<QuotaResponse> parse_quota_response(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"used", "cap", "tier"}, "struct QuotaResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct QuotaResponse");
  if (!f) return fail(f.error());
  auto used = f->i64("used");
  if (!used) return fail(used.error());
  auto cap = f->opt_i64("cap");
  if (!cap) return fail(cap.error());
  auto tier = f->string("tier");
  if (!tier) return fail(tier.error());
  return QuotaResponse{*used, *cap, std::move(*tier)};
}

// email is optional but verified is required, so an answer without an address must still carry the
// flag.
Result<EmailStatus> parse_email_status(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"email", "verified"}, "struct EmailStatus");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct EmailStatus");
  if (!f) return fail(f.error());
  auto email = f->opt_string("email");
  if (!email) return fail(email.error());
  auto verified = f->boolean("verified");
  if (!verified) return fail(verified.error());
  return EmailStatus{std::move(*email), *verified};
}

WireResult<QuotaResponse> get_quota(std::string_view relay_url, const keys::DeviceKeys& device,
                                    std::string_view user_id) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/quota", user_id));
  req.signer = &device;
  req.time_limit_s = 15;
  return call_decode<QuotaResponse>(relay_url, req, "quota", parse_quota_response);
}

// The path carries no user id, so there is nothing to check first; the signing device alone ties
// the request to an account.
WireResult<EmailStatus> get_email_status(std::string_view relay_url, const keys::DeviceKeys& device) {
  Request req("GET", "/v1/account/email-status");
  req.signer = &device;
  req.time_limit_s = 15;
  return call_decode<EmailStatus>(relay_url, req, "email-status", parse_email_status);
}

// ordered_json keeps insertion order, so the body has email first and password second. A success
// only says that the relay accepted the request; whether the address is verified comes from
// get_email_status.
WireResult<void> set_account_email(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view email,
                                   std::string_view password) {
  nlohmann::ordered_json body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  Request req("POST", "/v1/account/email", json::dump_compact(body), "application/json");
  req.signer = &device;
  req.time_limit_s = 15;
  return call_no_data(relay_url, std::move(req));
}

// The path names the whole user, not one device. The limit is 60 seconds, where the other calls in
// this file allow 15. After a timeout the caller cannot know whether the relay carried out the
// deletion.
WireResult<void> delete_user(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("DELETE", fmt::format("/v1/users/{}", user_id));
  req.signer = &device;
  req.time_limit_s = 60;
  return call_no_data(relay_url, std::move(req));
}

}  // namespace velbrin::sync::wire
