/*
 * Registers a device with an account at the relay through four calls that share one request path.
 * Each public call builds a JSON body from the user and device keys and hands it to post, which
 * sends it, sorts failures into the enrolment error kinds and parses the returned ids. The bodies
 * differ in one field: enroll carries a token, the other three carry the user's public signing
 * key.
 */
#include "sync/wire/enroll.h"

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/primitives/x25519.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire::enroll {

namespace {

// The signature covers the raw bytes of the device's public signing key, while the body carries
// that key in base64. Both key-exchange publics are derived here from the stored secrets, so no
// secret enters the body.
nlohmann::json common_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view label) {
  const auto& dev_pub = device.device_sign.public_key();
  auto sig = user.user_sign.sign(dev_pub);
  nlohmann::json body;
  body["authorized_sig"] = encoding::base64_encode(sig);
  body["device_id"] = device.device_id.to_string();
  body["device_kex_pub"] = encoding::base64_encode(primitives::x25519_public(device.device_kex.span()));
  body["device_label"] = std::string(label);
  body["device_sign_pub"] = encoding::base64_encode(dev_pub);
  body["user_kex_pub"] = encoding::base64_encode(primitives::x25519_public(user.user_kex.span()));
  return body;
}

// The reply text is read before the status is judged, because an error reply is explained by its
// body. std::get throws on any other alternative, so the code relies on send_request failing with
// Transport.
EnrollResult<EnrollResponse> post(std::string_view relay_url, std::string_view path, std::string body, bool self) {
  Request req("POST", std::string(path), std::move(body), "application/json");
  req.time_limit_s = 30;
  auto res = send_request(relay_url, req);
  if (!res) return std::unexpected<EnrollError>(std::get<wire_error::Transport>(res.error()));
  std::uint16_t status = res->status();
  auto text = read_body_text(*res, kMaxControlBody);
  if (!text) {
    WireError e = text.error();
    if (auto* t = std::get_if<wire_error::Transport>(&e)) return std::unexpected<EnrollError>(*t);
    // EnrollError has no kind for the remaining wire errors, so they are kept as display text
    // inside Transport.
    return std::unexpected<EnrollError>(enroll_error::Transport{display_wire_error(e)});
  }
  // On self-enrolment a 409 gets a fixed code and message whatever the body says; with self false
  // it takes the general branch below.
  if (self && status == 409)
    return std::unexpected<EnrollError>(
        enroll_error::Relay{409, "relay_already_claimed", "this relay already has a registered user"});
  if (status < 200 || status > 299) {
    WireError e = relay_error_from_text(status, *text);
    if (auto* r = std::get_if<wire_error::Relay>(&e)) return std::unexpected<EnrollError>(*r);
    return std::unexpected<EnrollError>(std::get<wire_error::RelayUnparseable>(e));
  }
  auto parsed = parse_enroll_response(*text);
  if (!parsed) return std::unexpected<EnrollError>(enroll_error::MalformedEnroll{parsed.error().message});
  return std::move(*parsed);
}

}  // namespace

std::string self_enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view label) {
  auto body = common_body(user, device, label);
  body["user_sign_pub"] = encoding::base64_encode(user.user_sign.public_key());
  return json::dump_compact_sorted(body);
}

std::string enroll_body(const keys::UserKeys& user, const keys::DeviceKeys& device, std::string_view token,
                        std::string_view label) {
  auto body = common_body(user, device, label);
  body["enrollment_token"] = std::string(token);
  return json::dump_compact_sorted(body);
}

// Both ids must be present as strings; they are returned as received, with no UUID check here.
Result<EnrollResponse> parse_enroll_response(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"user_id", "device_id"}, "struct EnrollResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct EnrollResponse");
  if (!f) return fail(f.error());
  auto u = f->string("user_id");
  if (!u) return fail(u.error());
  auto d = f->string("device_id");
  if (!d) return fail(d.error());
  return EnrollResponse{std::move(*u), std::move(*d)};
}

EnrollResult<EnrollResponse> self_enroll(std::string_view relay_url, const keys::UserKeys& user,
                                         const keys::DeviceKeys& device, std::string_view label) {
  // Passing true for self turns a 409 into relay_already_claimed. The init and recover calls send
  // the same body to their own paths without that mapping.
  return post(relay_url, "/v1/devices/self-enroll", self_enroll_body(user, device, label), true);
}
EnrollResult<EnrollResponse> init_account(std::string_view relay_url, const keys::UserKeys& user,
                                          const keys::DeviceKeys& device, std::string_view label) {
  return post(relay_url, "/v1/devices/init", self_enroll_body(user, device, label), false);
}
EnrollResult<EnrollResponse> recover(std::string_view relay_url, const keys::UserKeys& user,
                                     const keys::DeviceKeys& device, std::string_view label) {
  return post(relay_url, "/v1/devices/recover", self_enroll_body(user, device, label), false);
}
EnrollResult<EnrollResponse> enroll(std::string_view relay_url, const keys::UserKeys& user,
                                    const keys::DeviceKeys& device, std::string_view token, std::string_view label) {
  return post(relay_url, "/v1/devices/enroll", enroll_body(user, device, token, label), false);
}

}  // namespace velbrin::sync::wire::enroll
