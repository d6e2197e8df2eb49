// Pairing: an enrolled device opens a session, the joining device uploads its ephemeral key
// (unsigned, by pair token), the enrolled device deposits the wrapped bundle and finalizes.
#include "relay/src/router.h"

#include <algorithm>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "sync/primitives/uuid.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

// The common check of the pairing steps that need a usable session. A malformed token, an unknown
// one and one of another account get the same answer, so the caller does not learn that a token
// exists elsewhere.
Outcome<PairSession> live_session(Context& ctx, const std::string& uid, const std::string& token) {
  if (!is_uuid_text(token)) return refuse(404, "pair_token_unknown", "unknown pair token");
  TRY(s, ctx.store->find_pair_session(token));
  if (!s || s->user_id != uid) return refuse(404, "pair_token_unknown", "unknown pair token");
  // A finalized session is exempt from expiry, so the joining device can still fetch its bundle if
  // the time ran out just after finalizing. At exactly expires_at a session is still live.
  if (s->expires_at < now_ms() && s->status != "ready") return refuse(410, "expired", "pairing session expired");
  return std::move(*s);
}

// A missing and a repeated parameter both become an empty string, leaving the refusal to the
// caller's token check.
std::string token_param(const Request& req) {
  return req.get_param_value_count("pair_token") == 1 ? req.get_param_value("pair_token") : std::string();
}

Outcome<void> pair_start(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  TRY(ttl, i64_field(obj, "ttl_seconds"));
  // Adjusted rather than refused: 10 becomes 60 and 3600 becomes 900. The client learns the
  // lifetime it really got from expires_at in the answer.
  ttl = std::clamp<std::int64_t>(ttl, 60, 900);
  PairSession s;
  s.token = sync::primitives::Uuid::random_v4().to_string();
  s.user_id = uid;
  // Milliseconds, like now_ms: a ttl of 60 adds 60000.
  s.expires_at = now_ms() + ttl * 1000;
  TRYV(ctx.store->create_pair_session(s));
  nlohmann::ordered_json out;
  out["pair_token"] = s.token;
  out["expires_at"] = s.expires_at;
  send_json(res, 200, out);
  return {};
}

// The joining device has no enrolled key to sign with yet, so the pair token in the body is what
// ties this request to a session.
Outcome<void> pair_upload(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRY(obj, body_object(req));
  TRY(token, str_field(obj, "pair_token"));
  TRY(pub, str_field(obj, "ephemeral_pub"));
  TRY(mac, opt_str_field(obj, "mac"));
  // Taken before the session is looked up, so attempts with unknown tokens count against the limit
  // too.
  if (auto w = ctx.unsigned_limit.take("t:" + token))
    return std::unexpected(Refusal{429, "rate_limited", "too many requests", w});
  TRY(s, live_session(ctx, uid, token));
  if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
  // Decoding only proves the form and length; the base64 text itself is stored and later handed
  // out unchanged.
  if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "ephemeral_pub is not 32 bytes of base64");
  if (mac && mac->size() > 256) return refuse(400, "bad_request", "mac too long");
  // The store says whether this was the first key. Of two uploads that both passed the checks
  // above, the one told it was not first gets the conflict, and the key already there is the one
  // that counts.
  TRY(first, ctx.store->set_pair_ephemeral(token, pub, mac));
  if (!first) return refuse(409, "pair_conflict", "an ephemeral key was already uploaded");
  res.status = 204;
  return {};
}

// The enrolled device can poll this: pair_not_ready means the joining device has not uploaded yet,
// while an expired session gives 410 and ends the wait.
Outcome<void> pair_ephemeral(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(s, live_session(ctx, uid, token_param(req)));
  if (!s.ephemeral_pub) return refuse(404, "pair_not_ready", "no ephemeral key uploaded yet");
  nlohmann::ordered_json out;
  out["ephemeral_pub"] = *s.ephemeral_pub;
  if (s.mac) out["mac"] = *s.mac;
  send_json(res, 200, out);
  return {};
}

// Needs the ephemeral key to be present first, which keeps the steps in order: start, upload,
// wrapped, finalize.
Outcome<void> pair_post_wrapped(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  TRY(token, str_field(obj, "pair_token"));
  TRY(wrapped, str_field(obj, "wrapped"));
  TRY(s, live_session(ctx, uid, token));
  if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
  if (!s.ephemeral_pub) return refuse(404, "pair_not_ready", "no ephemeral key uploaded yet");
  auto bytes = decode_b64(wrapped, std::nullopt);
  if (!bytes) return refuse(400, "bad_request", "wrapped is not base64");
  // The limit applies to the decoded bytes, while the text that is stored is about a third longer.
  if (static_cast<std::int64_t>(bytes->size()) > kMaxWrappedBundleBytes)
    return refuse(413, "too_large", "wrapped bundle too large");
  TRYV(ctx.store->set_pair_wrapped(token, wrapped));
  res.status = 204;
  return {};
}

// Enrols the joining device. Everything is checked before the single store call at the end, so a
// refused attempt leaves the session pending and can be repeated until it expires.
Outcome<void> pair_finalize(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  TRY(token, str_field(obj, "pair_token"));
  TRY(dsign, str_field(obj, "device_sign_pub"));
  TRY(did, str_field(obj, "device_id"));
  TRY(label, str_field(obj, "device_label"));
  TRY(sig, str_field(obj, "authorized_sig"));
  auto sas = obj.find("sas_confirmed");
  // Only the JSON value true passes; a missing field, the string "true" or the number 1 is
  // refused.
  if (sas == obj.end() || !sas->is_boolean() || !sas->get<bool>())
    return refuse(400, "bad_request", "sas_confirmed must be true");
  TRY(s, live_session(ctx, uid, token));
  if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
  if (!s.wrapped) return refuse(404, "pair_not_ready", "no wrapped bundle deposited yet");
  if (!is_uuid_text(did)) return refuse(400, "bad_request", "device_id is not a lower-case UUID");
  if (!decode_b64(dsign, 32)) return refuse(400, "bad_request", "device_sign_pub is not 32 bytes of base64");
  // The signature over the new device's key is checked with the account's own key from the store,
  // so being an enrolled device is not enough to add another.
  TRY(u, ctx.user_of(uid));
  if (!device_authorized(u.user_sign_pub, dsign, sig))
    return refuse(400, "bad_signature", "authorized_sig does not verify under the account key");
  // The token and the new device go to the store in one call, so the relay has no step of its own
  // between closing the session and adding the device.
  TRYV(ctx.store->finalize_pair(token, NewDevice{did, uid, label, dsign, std::nullopt}));
  res.status = 204;
  return {};
}

// Unsigned, as the joining device may not be enrolled yet; the token selects the session.
Outcome<void> pair_get_wrapped(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRY(s, live_session(ctx, uid, token_param(req)));
  if (!s.wrapped) return refuse(404, "pair_not_ready", "no wrapped bundle deposited yet");
  nlohmann::ordered_json out;
  out["wrapped"] = *s.wrapped;
  send_json(res, 200, out);
  return {};
}

// Does not use live_session, because that refuses an expired session with 410, while here expiry
// is an ordinary status in a 200 answer.
Outcome<void> pair_status(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  std::string token = token_param(req);
  if (!is_uuid_text(token)) return refuse(404, "pair_token_unknown", "unknown pair token");
  TRY(s, ctx.store->find_pair_session(token));
  if (!s || s->user_id != uid) return refuse(404, "pair_token_unknown", "unknown pair token");
  nlohmann::ordered_json out;
  if (s->status == "ready") {
    out["status"] = "ready";
    out["device_id"] = s->device_id ? Json(*s->device_id) : Json(nullptr);
    out["user_id"] = uid;
  } else {
    // Expiry is worked out on each request from the clock; nothing is written to the session.
    out["status"] = s->expires_at < now_ms() ? "expired" : "pending";
  }
  send_json(res, 200, out);
  return {};
}

}  // namespace

// Steps of the enrolled device are signed and those of the joining device unsigned, so /wrapped
// has both kinds: POST deposits the bundle signed, GET fetches it by token.
void install_pairing_routes(Router& r, Context& ctx) {
  const std::string P = kUserPath + "/devices/pair";
  r.add("POST", P + "/start", Access::Signed,
        [&ctx](const Request& q, Response& s) { return pair_start(ctx, q, s, q.matches[1]); });
  r.add("POST", P + "/upload", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return pair_upload(ctx, q, s, q.matches[1]); });
  r.add("GET", P + "/ephemeral", Access::Signed,
        [&ctx](const Request& q, Response& s) { return pair_ephemeral(ctx, q, s, q.matches[1]); });
  r.add("POST", P + "/wrapped", Access::Signed,
        [&ctx](const Request& q, Response& s) { return pair_post_wrapped(ctx, q, s, q.matches[1]); });
  r.add("GET", P + "/wrapped", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return pair_get_wrapped(ctx, q, s, q.matches[1]); });
  r.add("POST", P + "/finalize", Access::Signed,
        [&ctx](const Request& q, Response& s) { return pair_finalize(ctx, q, s, q.matches[1]); });
  r.add("GET", P + "/status", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return pair_status(ctx, q, s, q.matches[1]); });
}

}  // namespace velbrin::relay
