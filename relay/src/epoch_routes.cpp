// Key epochs: a new epoch with its wrapped keys and attestations, each device's wrapped keys,
// and the recovery key.
#include "relay/src/router.h"

#include <string>
#include <vector>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

// Checks the signature first, then the form of every entry, and writes only once all entries have
// passed, so a bad one late in a list leaves the store untouched. Empty arrays pass these checks.
Outcome<void> post_epoch(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  TRY(epoch, i64_field(obj, "epoch"));
  auto wk = obj.find("wrapped_keys");
  auto at = obj.find("attestations");
  if (wk == obj.end() || !wk->is_array() || at == obj.end() || !at->is_array())
    return refuse(400, "bad_request", "wrapped_keys and attestations must be arrays");
  std::vector<WrappedKeyIn> keys;
  for (const auto& k : *wk) {
    TRY(rid, str_field(k, "recipient_id"));
    TRY(w, str_field(k, "wrapped_es"));
    // "recovery" is the one recipient that is not a device id; get_epoch_keys reads the recovery
    // entries back under the same word.
    if (rid != "recovery" && !is_uuid_text(rid)) return refuse(400, "bad_request", "recipient_id is not a device id");
    // Any decoded length is accepted here, unlike the 64 bytes demanded of an attestation's
    // signature below.
    if (!decode_b64(w, std::nullopt)) return refuse(400, "bad_request", "wrapped_es is not base64");
    keys.push_back({rid, w});
  }
  std::vector<AttestationIn> atts;
  for (const auto& a : *at) {
    TRY(did, str_field(a, "device_id"));
    TRY(sig, str_field(a, "authorized_sig"));
    if (!is_uuid_text(did)) return refuse(400, "bad_request", "attestation device_id is not a device id");
    if (!decode_b64(sig, 64)) return refuse(400, "bad_request", "authorized_sig is not 64 bytes of base64");
    atts.push_back({did, sig});
  }
  // Streams are told only after the store has accepted the epoch. Both the op and the answer carry
  // the number the store returned, not the one requested: a returned 5 gives {"epoch":5}.
  TRY(current, ctx.store->publish_epoch(uid, epoch, keys, atts, now_ms()));
  ctx.hub.publish(uid, "op", "{\"epoch\":" + std::to_string(current) + "}");
  nlohmann::ordered_json out;
  out["current_epoch"] = current;
  send_json(res, 200, out);
  return {};
}

// Answers two routes: a device's own wrapped keys, with the current epoch and recovery key beside
// them, or the recovery entries alone.
Outcome<void> get_epoch_keys(Context& ctx, const Request& req, Response& res, const std::string& uid, bool recovery) {
  TRY(dev, ctx.signed_device(req, uid));
  // The device id comes from the verified signature, not from a request parameter, so a device is
  // given the entries stored under its own id.
  TRY(rows, ctx.store->wrapped_keys_for(uid, recovery ? std::string("recovery") : dev.id));
  nlohmann::ordered_json out;
  if (!recovery) {
    TRY(u, ctx.user_of(uid));
    TRY(rk, ctx.store->recovery_key(uid));
    out["current_epoch"] = u.current_epoch;
    out["recovery_kex_pub"] = rk ? Json(*rk) : Json(nullptr);
  }
  // Set up as an array before the loop, so that an account with no entries gets [] rather than a
  // missing member.
  out["keys"] = Json::array();
  for (const auto& [e, w] : rows) {
    nlohmann::ordered_json r;
    r["epoch"] = e;
    r["wrapped_es"] = w;
    out["keys"].push_back(r);
  }
  send_json(res, 200, out);
  return {};
}

// Stores the key in its base64 text once it proves to be 32 bytes; success is a 204 with no body.
Outcome<void> put_recovery_key(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  TRY(pub, str_field(obj, "recovery_kex_pub"));
  if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "recovery_kex_pub is not 32 bytes of base64");
  TRYV(ctx.store->set_recovery_key(uid, pub));
  res.status = 204;
  return {};
}

}  // namespace

// matches[1] is the first group captured by the route's pattern, and the handlers use it as the
// account id in the signature check and in every store call.
void install_epoch_routes(Router& r, Context& ctx) {
  r.add("POST", kUserPath + "/epochs", Access::Signed,
        [&ctx](const Request& q, Response& s) { return post_epoch(ctx, q, s, q.matches[1]); });
  r.add("GET", kUserPath + "/epochs/keys", Access::Signed,
        [&ctx](const Request& q, Response& s) { return get_epoch_keys(ctx, q, s, q.matches[1], false); });
  r.add("GET", kUserPath + "/epochs/recovery-keys", Access::Signed,
        [&ctx](const Request& q, Response& s) { return get_epoch_keys(ctx, q, s, q.matches[1], true); });
  r.add("PUT", kUserPath + "/recovery-key", Access::Signed,
        [&ctx](const Request& q, Response& s) { return put_recovery_key(ctx, q, s, q.matches[1]); });
}

}  // namespace velbrin::relay
