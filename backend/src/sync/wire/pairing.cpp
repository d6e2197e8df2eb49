/*
 * Carries the relay calls that pair a new device with an account. One side holds device keys and
 * signs: it starts the pairing, fetches the other side's ephemeral key, posts the wrapped text and
 * finalizes. The other side has no keys to sign with: it uploads its ephemeral key, fetches the
 * wrapped text and asks for the status, and checks the relay URL before each call. The token from
 * pair_start links all the later calls. Requests go through record_call when the answer is needed
 * and through no_result_call when success is enough.
 */
#include "sync/wire/pairing.h"

#include <fmt/format.h>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire {

namespace {

// Strict JSON parsing followed by record_object with the record's known members. The failure is a
// plain description; callers that handle a relay answer wrap it as Malformed.
Result<nlohmann::json> parse_rec(std::string_view text, std::initializer_list<const char*> members,
                                 std::string_view record) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  return record_object(*doc, members, record);
}

// Reads a record of which a single text member is wanted.
Result<std::string> one_text(std::string_view text, const char* member, std::string_view record) {
  auto obj = parse_rec(text, {member}, record);
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, record);
  if (!f) return fail(f.error());
  return f->string(member);
}

// Both values end up unescaped in a path or a query. The UUID form, hex digits and hyphens, is
// what makes that possible, so this has to run before the request is built.
WireResult<void> check_ids(std::string_view user_id, std::string_view token) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return c;
  return check_uuid_value(token, "pair token");
}

// Every status outside 200..299 is a relay error here, 429 and 503 included: the pairing commands
// look for the status and the code in its text.
WireResult<std::string> record_call(std::string_view relay_url, const Request& req) {
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  // The body is read before the status is examined, because both outcomes need it: as the record
  // on success, as the source of the error otherwise.
  auto text = read_body_text(*res, kMaxControlBody);
  if (!text) {
    // A Transport failure passes unchanged. Any other kind of read failure is turned into
    // Transport with its text kept, so callers see one kind for an unreadable answer.
    if (std::holds_alternative<wire_error::Transport>(text.error())) return wire_fail(text.error());
    return transport(display_wire_error(text.error()));
  }
  if (!ok_status(*res)) return wire_fail(relay_error_from_text(res->status(), *text));
  return std::move(*text);
}

// Like record_call, but for calls whose success carries nothing to use: on a 2xx status the body
// is left unread, so its content cannot make the call fail.
WireResult<void> no_result_call(std::string_view relay_url, const Request& req) {
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (ok_status(*res)) return {};
  auto text = read_body_text(*res, kMaxControlBody);
  if (!text) {
    if (std::holds_alternative<wire_error::Transport>(text.error())) return wire_fail(text.error());
    return transport(display_wire_error(text.error()));
  }
  return wire_fail(relay_error_from_text(res->status(), *text));
}

}  // namespace

// Writes the members in the order assigned. Without a `sec` the member is left out altogether
// rather than written as null.
std::string write_qr_payload(const QrPayload& p) {
  nlohmann::ordered_json o;
  o["relay"] = p.relay;
  o["uid"] = p.uid;
  o["tok"] = p.tok;
  if (p.sec) o["sec"] = *p.sec;
  return json::dump_compact(o);
}

// Reverse of write_qr_payload: the first three members must be readable as text and only `sec` may
// be absent. Their content is not judged here; the calls that later use the values check the relay
// URL and the ids.
Result<QrPayload> parse_qr_payload(std::string_view text) {
  auto obj = parse_rec(text, {"relay", "uid", "tok", "sec"}, "struct QrPayload");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct QrPayload");
  if (!f) return fail(f.error());
  auto relay = f->string("relay");
  if (!relay) return fail(relay.error());
  auto uid = f->string("uid");
  if (!uid) return fail(uid.error());
  auto tok = f->string("tok");
  if (!tok) return fail(tok.error());
  auto sec = f->opt_string("sec");
  if (!sec) return fail(sec.error());
  return QrPayload{std::move(*relay), std::move(*uid), std::move(*tok), std::move(*sec)};
}

WireResult<void> check_relay_url(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    // The cast to unsigned char is needed: tolower is undefined for negative values other than
    // EOF, and a char above 0x7F may be negative.
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  // Only the scheme is lowered, for the comparison; the URL itself is not changed. substr also
  // copes with text shorter than 8 characters.
  std::string l = lower(url.substr(0, 8));
  bool https = l.rfind("https://", 0) == 0 && url.size() > 8;
  if (!https && !is_loopback_http(url))
    return transport("refusing relay URL: only https, or plain http to this machine, is allowed");
  // Looks through the whole URL, so a line break from scanned or pasted text is refused wherever
  // it stands.
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return transport("refusing relay URL: white space");
  return {};
}

// Opens a pairing and returns the token that the later calls need, with its expiry. Both members
// must be present and readable, or the answer is Malformed.
WireResult<PairStartResponse> pair_start(std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id, std::uint32_t ttl_seconds) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("POST", fmt::format("/v1/users/{}/devices/pair/start", user_id),
              fmt::format("{{\"ttl_seconds\":{}}}", ttl_seconds), "application/json");
  req.signer = &device;
  req.time_limit_s = 30;
  auto text = record_call(relay_url, req);
  if (!text) return wire_fail(text.error());
  auto obj = parse_rec(*text, {"pair_token", "expires_at"}, "struct PairStartResponse");
  if (!obj) return malformed(obj.error().message);
  auto f = json::Fields::of(*obj, "struct PairStartResponse");
  if (!f) return malformed(f.error().message);
  auto tok = f->string("pair_token");
  if (!tok) return malformed(tok.error().message);
  auto exp = f->i64("expires_at");
  if (!exp) return malformed(exp.error().message);
  return PairStartResponse{std::move(*tok), *exp};
}

// Sends the ephemeral public key of the side that has no device keys. The relay URL comes first
// among the checks, so a refused address is never contacted.
WireResult<void> pair_upload_ephemeral(std::string_view relay_url, std::string_view user_id,
                                       std::string_view pair_token, std::string_view ephemeral_pub,
                                       std::optional<std::string_view> mac) {
  if (auto c = check_relay_url(relay_url); !c) return c;
  if (auto c = check_ids(user_id, pair_token); !c) return c;
  nlohmann::ordered_json body;
  body["pair_token"] = std::string(pair_token);
  body["ephemeral_pub"] = std::string(ephemeral_pub);
  // An absent mac is omitted from the body, which the relay can tell apart from an empty one.
  if (mac) body["mac"] = std::string(*mac);
  Request req("POST", fmt::format("/v1/users/{}/devices/pair/upload", user_id), json::dump_compact(body),
              "application/json");
  // No signer is set, as this function is given no device keys; the token in the body names the
  // pairing.
  req.time_limit_s = 30;
  return no_result_call(relay_url, req);
}

// Fetches what pair_upload_ephemeral sent. The mac is handed on as received and may be absent; it
// is not verified here, so that decision rests with the caller.
WireResult<PairEphemeral> pair_fetch_ephemeral_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id, std::string_view pair_token) {
  if (auto c = check_ids(user_id, pair_token); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/devices/pair/ephemeral?pair_token={}", user_id, pair_token));
  req.signer = &device;
  req.time_limit_s = 30;
  auto text = record_call(relay_url, req);
  if (!text) return wire_fail(text.error());
  auto obj = parse_rec(*text, {"ephemeral_pub", "mac"}, "struct PairEphemeralResponse");
  if (!obj) return malformed(obj.error().message);
  auto f = json::Fields::of(*obj, "struct PairEphemeralResponse");
  if (!f) return malformed(f.error().message);
  auto pub = f->string("ephemeral_pub");
  if (!pub) return malformed(pub.error().message);
  auto mac = f->opt_string("mac");
  if (!mac) return malformed(mac.error().message);
  return PairEphemeral{std::move(*pub), std::move(*mac)};
}

// Shorthand that returns the key alone. It drops the mac, so a caller that has to check it needs
// pair_fetch_ephemeral_key.
WireResult<std::string> pair_fetch_ephemeral(std::string_view relay_url, const keys::DeviceKeys& device,
                                             std::string_view user_id, std::string_view pair_token) {
  auto r = pair_fetch_ephemeral_key(relay_url, device, user_id, pair_token);
  if (!r) return wire_fail(r.error());
  return std::move(r->ephemeral_pub);
}

// Leaves the wrapped text on the relay for pair_fetch_wrapped to collect. The text is passed
// through as it is, without any check of its form.
WireResult<void> pair_post_wrapped(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, std::string_view pair_token, std::string_view wrapped) {
  if (auto c = check_ids(user_id, pair_token); !c) return c;
  nlohmann::ordered_json body;
  body["pair_token"] = std::string(pair_token);
  body["wrapped"] = std::string(wrapped);
  Request req("POST", fmt::format("/v1/users/{}/devices/pair/wrapped", user_id), json::dump_compact(body),
              "application/json");
  req.signer = &device;
  req.time_limit_s = 30;
  return no_result_call(relay_url, req);
}

WireResult<void> pair_finalize(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                               std::string_view pair_token, std::string_view device_sign_pub,
                               std::string_view new_device_id, std::string_view device_label,
                               std::string_view authorized_sig) {
  if (auto c = check_ids(user_id, pair_token); !c) return c;
  nlohmann::ordered_json body;
  body["pair_token"] = std::string(pair_token);
  body["device_sign_pub"] = std::string(device_sign_pub);
  // The id of the device being added, not that of the device whose keys sign this request.
  body["device_id"] = std::string(new_device_id);
  body["device_label"] = std::string(device_label);
  body["authorized_sig"] = std::string(authorized_sig);
  // Fixed to true and not a parameter: calling this function is itself the statement that the
  // confirmation took place, so callers must have obtained it first.
  body["sas_confirmed"] = true;
  Request req("POST", fmt::format("/v1/users/{}/devices/pair/finalize", user_id), json::dump_compact(body),
              "application/json");
  req.signer = &device;
  req.time_limit_s = 30;
  return no_result_call(relay_url, req);
}

// Collects what pair_post_wrapped left, without a signature. A status outside 2xx is returned as a
// relay error with its code, so a caller that polls has to look at that error.
WireResult<std::string> pair_fetch_wrapped(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token) {
  if (auto c = check_relay_url(relay_url); !c) return wire_fail(c.error());
  if (auto c = check_ids(user_id, pair_token); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/devices/pair/wrapped?pair_token={}", user_id, pair_token));
  req.time_limit_s = 30;
  auto text = record_call(relay_url, req);
  if (!text) return wire_fail(text.error());
  auto v = one_text(*text, "wrapped", "struct PairWrappedResponse");
  if (!v) return malformed(v.error().message);
  return std::move(*v);
}

// Asks how the pairing stands, again without a signature. The status word is returned as the relay
// wrote it and is not compared with a list of known values.
WireResult<PairStatusResponse> pair_status(std::string_view relay_url, std::string_view user_id,
                                           std::string_view pair_token) {
  if (auto c = check_relay_url(relay_url); !c) return wire_fail(c.error());
  if (auto c = check_ids(user_id, pair_token); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/devices/pair/status?pair_token={}", user_id, pair_token));
  req.time_limit_s = 30;
  auto text = record_call(relay_url, req);
  if (!text) return wire_fail(text.error());
  auto obj = parse_rec(*text, {"status", "device_id", "user_id"}, "struct PairStatusResponse");
  if (!obj) return malformed(obj.error().message);
  auto f = json::Fields::of(*obj, "struct PairStatusResponse");
  if (!f) return malformed(f.error().message);
  auto st = f->string("status");
  if (!st) return malformed(st.error().message);
  // Both ids may be absent from a valid answer and are then empty optionals; callers must test
  // them before use.
  auto d = f->opt_string("device_id");
  if (!d) return malformed(d.error().message);
  auto u = f->opt_string("user_id");
  if (!u) return malformed(u.error().message);
  return PairStatusResponse{std::move(*st), std::move(*d), std::move(*u)};
}

}  // namespace velbrin::sync::wire
