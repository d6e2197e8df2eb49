/*
 * Publishes key epochs and reads wrapped keys and the recovery public key over signed relay
 * requests. The free functions check the user id, build a request signed by the device and, where
 * an answer is needed, pass it through signed_read with a parser. Rows are read in two stages:
 * JSON to base64 text, then text to bytes. RelayEpochs binds these functions to one relay, account
 * and device, and converts their results and errors to the types used by rotation.
 */
#include "sync/wire/epochs.h"

#include <fmt/format.h>

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/wire/devices.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire::epochs {

namespace {

// A missing keys field means no rows, but a field that is present must be an array, so null is an
// error. One bad row fails the whole list, and the caller gets no partial result.
Result<std::vector<WrappedKeyRow>> read_rows(const json::Fields& f) {
  std::vector<WrappedKeyRow> out;
  if (!f.has("keys")) return out;
  const auto& keys = **f.get("keys");
  if (!keys.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence (field `keys`)", json::describe(keys)));
  for (const auto& k : keys) {
    auto obj = record_object(k, {"epoch", "wrapped_es"}, "struct WrappedKeyRow");
    if (!obj) return fail(obj.error());
    auto rf = json::Fields::of(*obj, "struct WrappedKeyRow");
    if (!rf) return fail(rf.error());
    auto e = rf->i64("epoch");
    if (!e) return fail(e.error());
    auto w = rf->string("wrapped_es");
    if (!w) return fail(w.error());
    out.push_back({*e, std::move(*w)});
  }
  return out;
}

// Returns the bare text for Transport and Malformed, because signed_read puts its own "decode"
// prefix in front. Using the display form would nest a second prefix such as "transport: " inside
// the message.
std::string body_error_text(const WireError& e) {
  if (auto* t = std::get_if<wire_error::Transport>(&e)) return t->text;
  if (auto* m = std::get_if<wire_error::Malformed>(&e)) return m->text;
  return display_wire_error(e);
}

// Shared path of the calls that need an answer. Send failures and error statuses go back with
// their own error kind, so callers can still tell a relay refusal apart. Failures in reading or
// parsing the body are reported through transport() with the name of the call, for example "decode
// post_epochs: ...". The caller must set the signer before handing over the request.
template <typename T, typename Parse>
WireResult<T> signed_read(std::string_view relay_url, Request req, std::string_view name, Parse parse) {
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  auto bytes = read_body(*res, kMaxControlBody, "response");
  if (!bytes) return transport(fmt::format("decode {}: {}", name, body_error_text(bytes.error())));
  auto rec = parse(*bytes);
  if (!rec) return transport(fmt::format("decode {}: {}", name, rec.error().message));
  return std::move(*rec);
}

Result<std::int64_t> parse_publish_response(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"current_epoch"}, "struct PublishEpochResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct PublishEpochResponse");
  if (!f) return fail(f.error());
  return f->i64("current_epoch");
}

// Recovery answers hold just the rows, without a current epoch, so they need their own parser
// around read_rows.
Result<std::vector<WrappedKeyRow>> parse_resp(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"keys"}, "struct Resp");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct Resp");
  if (!f) return fail(f.error());
  return read_rows(*f);
}

}  // namespace

// ordered_json keeps insertion order, so the assignments below fix the field order of the text.
// Epoch 3 with recipient "a", bytes 1, 2, 3 and no attestations gives
// {"epoch":3,"wrapped_keys":[{"recipient_id":"a","wrapped_es":"AQID"}],"attestations":[]}.
std::string publish_body(std::int64_t epoch,
                         const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& recipients,
                         const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& attestations) {
  nlohmann::ordered_json body;
  body["epoch"] = epoch;
  body["wrapped_keys"] = nlohmann::ordered_json::array();
  for (const auto& [id, bytes] : recipients) {
    nlohmann::ordered_json k;
    k["recipient_id"] = id;
    k["wrapped_es"] = encoding::base64_encode(bytes);
    body["wrapped_keys"].push_back(std::move(k));
  }
  // Setting the array up front makes an empty list go out as []; without it the field would be
  // absent.
  body["attestations"] = nlohmann::ordered_json::array();
  for (const auto& [id, sig] : attestations) {
    nlohmann::ordered_json a;
    a["device_id"] = id;
    a["authorized_sig"] = encoding::base64_encode(sig);
    body["attestations"].push_back(std::move(a));
  }
  return json::dump_compact(body);
}

// The recovery key is optional, while current_epoch is required. The rows keep their base64 text
// here; decode_wrapped_rows turns them into bytes later.
Result<EpochKeysResponse> parse_epoch_keys_response(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  auto obj = record_object(*doc, {"current_epoch", "recovery_kex_pub", "keys"}, "struct EpochKeysResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct EpochKeysResponse");
  if (!f) return fail(f.error());
  auto cur = f->i64("current_epoch");
  if (!cur) return fail(cur.error());
  auto rk = f->opt_string("recovery_kex_pub");
  if (!rk) return fail(rk.error());
  auto rows = read_rows(*f);
  if (!rows) return fail(rows.error());
  return EpochKeysResponse{*cur, std::move(*rk), std::move(*rows)};
}

// Keeps the order of the rows and the epoch beside each one. The first row that fails strict
// base64 decoding fails the call, and no rows gives an empty result.
WireResult<DecodedRows> decode_wrapped_rows(const std::vector<WrappedKeyRow>& rows) {
  DecodedRows out;
  for (const auto& r : rows) {
    auto bytes = encoding::base64_decode_strict(r.wrapped_es);
    if (!bytes) return transport(fmt::format("wrapped_es base64: {}", bytes.error().message));
    out.emplace_back(r.epoch, std::move(*bytes));
  }
  return out;
}

// Returns the current_epoch from the relay's answer, not the epoch argument.
WireResult<std::int64_t> publish_epoch(std::string_view relay_url, const keys::DeviceKeys& device,
                                       std::string_view user_id, std::int64_t epoch,
                                       std::vector<std::pair<std::string, std::vector<std::uint8_t>>> recipients,
                                       std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attestations) {
  // The id becomes part of the URL path, so it is checked first and a bad one fails before a
  // request is built.
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  std::string body = publish_body(epoch, recipients, attestations);
  // The body already holds the encoded entries, so the byte copies are dropped before the network
  // call.
  recipients.clear();
  attestations.clear();
  Request req("POST", fmt::format("/v1/users/{}/epochs", user_id), std::move(body), "application/json");
  req.content_type_place = ContentTypePlace::AfterSignature;
  // The request keeps a plain pointer to the caller's device. That is enough because signed_read
  // finishes before this function returns.
  req.signer = &device;
  req.time_limit_s = 30;
  return signed_read<std::int64_t>(relay_url, std::move(req), "post_epochs", parse_publish_response);
}

// Parses and decodes in turn, so a well-formed JSON answer can still fail here on the base64 of a
// single row.
WireResult<EpochKeys> get_epoch_keys(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/epochs/keys", user_id));
  req.signer = &device;
  req.time_limit_s = 30;
  auto resp = signed_read<EpochKeysResponse>(relay_url, std::move(req), "get_epoch_keys", parse_epoch_keys_response);
  if (!resp) return wire_fail(resp.error());
  auto rows = decode_wrapped_rows(resp->keys);
  if (!rows) return wire_fail(rows.error());
  return EpochKeys{resp->current_epoch, std::move(*rows), std::move(resp->recovery_kex_pub)};
}

// Sends the key text as given, without checking its form here. A success status is the whole
// answer, so the body is not read and signed_read is not used.
WireResult<void> put_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                  std::string_view user_id, std::string_view recovery_kex_pub) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  nlohmann::ordered_json body;
  body["recovery_kex_pub"] = std::string(recovery_kex_pub);
  Request req("PUT", fmt::format("/v1/users/{}/recovery-key", user_id), json::dump_compact(body), "application/json");
  req.content_type_place = ContentTypePlace::AfterSignature;
  req.signer = &device;
  req.time_limit_s = 15;
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  return {};
}

// Same row format as get_epoch_keys, but from the recovery path and without the current epoch.
WireResult<DecodedRows> get_recovery_key(std::string_view relay_url, const keys::DeviceKeys& device,
                                         std::string_view user_id) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req("GET", fmt::format("/v1/users/{}/epochs/recovery-keys", user_id));
  req.signer = &device;
  req.time_limit_s = 30;
  auto rows = signed_read<std::vector<WrappedKeyRow>>(relay_url, std::move(req), "get_recovery_keys", parse_resp);
  if (!rows) return wire_fail(rows.error());
  return decode_wrapped_rows(*rows);
}

// ---- RelayEpochs ------------------------------------------------------------------------------

Result<std::vector<rotation::DeviceInfo>> RelayEpochs::list_devices() {
  // Callers of this class get text instead of typed errors, so they cannot branch on the kind of
  // failure, such as throttling.
  auto r = devices::list_devices(relay_url_, device_, user_id_);
  if (!r) return fail(display_wire_error(r.error()));
  return std::move(*r);
}

Result<rotation::EpochKeysAnswer> RelayEpochs::get_epoch_keys() {
  // The epochs:: qualifier is required: inside the class the plain name finds the member function,
  // which hides the free one.
  auto r = epochs::get_epoch_keys(relay_url_, device_, user_id_);
  if (!r) return fail(display_wire_error(r.error()));
  rotation::EpochKeysAnswer out;
  out.current_epoch = r->current_epoch;
  out.recovery_kex_pub = std::move(r->recovery_kex_pub);
  // The binding is a reference into the local result, so the key bytes are moved out and not
  // copied.
  for (auto& [e, bytes] : r->rows) out.keys.push_back({e, std::move(bytes)});
  return out;
}

Result<std::vector<rotation::WrappedRow>> RelayEpochs::get_recovery_key() {
  auto r = epochs::get_recovery_key(relay_url_, device_, user_id_);
  if (!r) return fail(display_wire_error(r.error()));
  std::vector<rotation::WrappedRow> out;
  for (auto& [e, bytes] : *r) out.push_back({e, std::move(bytes)});
  return out;
}

// Takes its lists by value so that ids and wrapped keys can be moved into the pairs publish_epoch
// expects. Signatures are copied byte by byte into vectors, the form that publish_body encodes.
Result<std::int64_t> RelayEpochs::publish_epoch(std::int64_t epoch, std::vector<rotation::RecipientEntry> wrapped_keys,
                                                std::vector<rotation::Attestation> attestations) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rec, att;
  for (auto& k : wrapped_keys) rec.emplace_back(std::move(k.recipient_id), std::move(k.wrapped));
  for (auto& a : attestations)
    att.emplace_back(std::move(a.device_id), std::vector<std::uint8_t>(a.authorized_sig.begin(), a.authorized_sig.end()));
  auto r = epochs::publish_epoch(relay_url_, device_, user_id_, epoch, std::move(rec), std::move(att));
  if (!r) return fail(display_wire_error(r.error()));
  return *r;
}

}  // namespace velbrin::sync::wire::epochs
