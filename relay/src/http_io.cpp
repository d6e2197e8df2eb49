/*
 * Converts between JSON and HTTP for the handlers. Incoming bodies pass through body_object, then
 * the field readers, which turn a parser or reader error into a 400 carrying its message. Answers
 * and refusals leave as compact JSON.
 */
#include "relay/src/http_io.h"

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"

namespace velbrin::relay {

void send_refusal(httplib::Response& res, const Refusal& r) {
  res.status = r.status;
  // ordered_json keeps insertion order, so code is written before message.
  nlohmann::ordered_json inner;
  inner["code"] = r.code;
  inner["message"] = r.message;
  nlohmann::ordered_json body;
  body["error"] = inner;
  if (r.retry_after) res.set_header("Retry-After", std::to_string(*r.retry_after));
  res.set_content(velbrin::json::dump_compact(body), "application/json");
}

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(velbrin::json::dump_compact(body), "application/json");
}

Outcome<nlohmann::json> body_object(const httplib::Request& req) {
  auto v = velbrin::json::parse_strict(req.body);
  if (!v) return refuse(400, "bad_request", "body is not JSON: " + v.error().message);
  if (!v->is_object()) return refuse(400, "bad_request", "body is not a JSON object");
  return std::move(*v);
}

// obj may be an element of an array in the body, as in post_epoch, so a failure of Fields::of also
// becomes a 400.
Outcome<std::string> str_field(const nlohmann::json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->string(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return std::move(*v);
}

// Callers have two things to test: the Outcome for a refusal, then the optional inside it, which
// may be empty on success.
Outcome<std::optional<std::string>> opt_str_field(const nlohmann::json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->opt_string(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return std::move(*v);
}

Outcome<std::int64_t> i64_field(const nlohmann::json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->i64(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return *v;
}

}  // namespace velbrin::relay
