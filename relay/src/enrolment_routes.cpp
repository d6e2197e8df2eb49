// Enrolment: unsigned calls that create an account or add a device to one. Each carries
// authorized_sig, the account's signature over the new device's signing key.
#include "relay/src/router.h"

#include <spdlog/spdlog.h>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "sync/primitives/uuid.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;

// Values stay in the text form the client sent; the base64 is checked in read_enroll but not
// stored decoded.
struct EnrollBody {
  std::string user_kex_pub, device_sign_pub, device_kex_pub, device_id, device_label, authorized_sig;
  std::string user_sign_pub, enrollment_token;  // the one its call carries
};

// Reads and form-checks the body of every enrolment call. with_token selects whether
// enrollment_token or user_sign_pub is required, and the other one stays empty in the result.
// authorized_sig is only read as text here; each caller passes it to device_authorized.
Outcome<EnrollBody> read_enroll(const Request& req, bool with_token) {
  TRY(obj, body_object(req));
  EnrollBody b;
  TRY(ukex, str_field(obj, "user_kex_pub"));
  TRY(dsign, str_field(obj, "device_sign_pub"));
  TRY(dkex, str_field(obj, "device_kex_pub"));
  TRY(did, str_field(obj, "device_id"));
  TRY(label, str_field(obj, "device_label"));
  TRY(sig, str_field(obj, "authorized_sig"));
  b.user_kex_pub = ukex;
  b.device_sign_pub = dsign;
  b.device_kex_pub = dkex;
  b.device_id = did;
  b.device_label = label;
  b.authorized_sig = sig;
  if (with_token) {
    TRY(tok, str_field(obj, "enrollment_token"));
    b.enrollment_token = tok;
  } else {
    TRY(usign, str_field(obj, "user_sign_pub"));
    if (!decode_b64(usign, 32)) return refuse(400, "bad_request", "user_sign_pub is not 32 bytes of base64");
    b.user_sign_pub = usign;
  }
  // The decoded bytes are dropped, as only the form matters here. Because just canonical base64
  // passes, a key has a single accepted text, which lets the handlers look up and compare keys as
  // strings.
  for (const std::string* k : {&b.user_kex_pub, &b.device_sign_pub, &b.device_kex_pub})
    if (!decode_b64(*k, 32)) return refuse(400, "bad_request", "a public key is not 32 bytes of base64");
  if (!is_uuid_text(b.device_id)) return refuse(400, "bad_request", "device_id is not a lower-case UUID");
  // The limit counts bytes, not characters: 128 two-byte letters just fit, 129 do not.
  if (b.device_label.size() > 256) return refuse(400, "bad_request", "device_label too long");
  return b;
}

void send_enrolled(Response& res, int status, const std::string& user_id, const std::string& device_id) {
  nlohmann::ordered_json out;
  out["user_id"] = user_id;
  out["device_id"] = device_id;
  send_json(res, status, out);
}

// Serves both ways of creating an account; self picks which one, and each is refused unless the
// relay runs in its mode. The mode is checked before the body is parsed, and the signature before
// the store is asked anything.
Outcome<void> enroll_new_account(Context& ctx, const Request& req, Response& res, bool self) {
  if (self && ctx.opt.mode != "single_user")
    return refuse(403, "forbidden", "self-enrolment is for single-user relays");
  if (!self && ctx.opt.mode != "multi_user")
    return refuse(403, "forbidden", "account creation is for multi-user relays");
  TRY(b, read_enroll(req, false));
  // No account exists yet to supply the key, so the signature is checked under the user_sign_pub
  // the body carries.
  if (!device_authorized(b.user_sign_pub, b.device_sign_pub, b.authorized_sig))
    return refuse(400, "bad_signature", "authorized_sig does not verify");
  if (self) {
    TRY(n, ctx.store->user_count());
    if (n > 0) return refuse(409, "relay_already_claimed", "this relay already has a registered user");
  }
  TRY(existing, ctx.store->find_user_by_sign_pub(b.user_sign_pub));
  if (existing) return refuse(409, "account_exists", "an account with this key exists");
  // The account id is a random UUID made here, while the device id is the one the client chose.
  UserRow u{sync::primitives::Uuid::random_v4().to_string(), b.user_sign_pub, b.user_kex_pub, 0};
  // A refusal by the store ends the call here, before anything is logged or answered.
  TRYV(ctx.store->create_user_with_device(
      u, NewDevice{b.device_id, u.id, b.device_label, b.device_sign_pub, b.device_kex_pub}, self));
  spdlog::info("relay: account created");
  send_enrolled(res, 201, u.id, b.device_id);
  return {};
}

// Adds a device to an existing account without a token: the account is found by its signing key,
// and a signature by that key admits the device. It answers 200 rather than 201, as no account is
// created.
Outcome<void> recover(Context& ctx, const Request& req, Response& res) {
  TRY(b, read_enroll(req, false));
  if (!device_authorized(b.user_sign_pub, b.device_sign_pub, b.authorized_sig))
    return refuse(400, "bad_signature", "authorized_sig does not verify");
  TRY(u, ctx.store->find_user_by_sign_pub(b.user_sign_pub));
  if (!u) return refuse(404, "not_found", "no account with this key");
  // A text comparison is enough, since read_enroll admitted only canonical base64 and the stored
  // key came through the same check.
  if (u->user_kex_pub != b.user_kex_pub) return refuse(400, "bad_request", "user_kex_pub does not match the account");
  TRYV(ctx.store->add_device(NewDevice{b.device_id, u->id, b.device_label, b.device_sign_pub, b.device_kex_pub}));
  send_enrolled(res, 200, u->id, b.device_id);
  return {};
}

// The token is taken before the signature is checked, because only the token tells which account
// the device joins, and the signature must hold under that account's stored signing key. The body
// carries no user_sign_pub on this path.
Outcome<void> enroll_with_token(Context& ctx, const Request& req, Response& res) {
  TRY(b, read_enroll(req, true));
  std::string th = hash_token(b.enrollment_token);
  TRY(user_id, ctx.store->take_token(th, now_ms()));
  // Every check after the token is taken sits in this lambda, so that its early returns, including
  // those hidden in TRY and TRYV, all come out at one place where the token can be put back. A
  // check moved outside it would use up the token on failure.
  auto finish = [&]() -> Outcome<void> {
    TRY(u, ctx.user_of(user_id));
    if (!device_authorized(u.user_sign_pub, b.device_sign_pub, b.authorized_sig))
      return refuse(400, "bad_signature", "authorized_sig does not verify under the account key");
    if (u.user_kex_pub != b.user_kex_pub) return refuse(400, "bad_request", "user_kex_pub does not match the account");
    TRYV(ctx.store->add_device(NewDevice{b.device_id, u.id, b.device_label, b.device_sign_pub, b.device_kex_pub}));
    send_enrolled(res, 200, u.id, b.device_id);
    return {};
  };
  // The result of putting the token back is ignored, so the client gets the refusal that stopped
  // the enrolment.
  auto r = finish();
  // A refused enrolment leaves the token usable, as if the request had never come.
  if (!r) (void)ctx.store->put_back_token(th);
  return r;
}

}  // namespace

// The first two routes share one handler and differ only in its last argument: false for
// multi-user account creation, true for self-enrolment. The handlers hold ctx by reference, so it
// must outlive their use.
void install_enrolment_routes(Router& r, Context& ctx) {
  r.add("POST", "/v1/devices/init", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return enroll_new_account(ctx, q, s, false); });
  r.add("POST", "/v1/devices/self-enroll", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return enroll_new_account(ctx, q, s, true); });
  r.add("POST", "/v1/devices/recover", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return recover(ctx, q, s); });
  r.add("POST", "/v1/devices/enroll", Access::Unsigned,
        [&ctx](const Request& q, Response& s) { return enroll_with_token(ctx, q, s); });
}

}  // namespace velbrin::relay
