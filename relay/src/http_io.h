// Reading request bodies and writing answers, shared by every endpoint: a JSON body or member
// that is missing or of the wrong type becomes a 400 `bad_request`; answers are compact JSON.
//
//   TRY(obj, body_object(req));
//   TRY(pub, str_field(obj, "device_kex_pub"));
//   send_json(res, 200, out);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "relay/src/store.h"

namespace velbrin::relay {

// Return the refusal of a failed Outcome from the enclosing function.
#define TRYV(expr)                               \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
  } while (0)

// Declare var from a successful Outcome, or return its refusal.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// {"error":{"code","message"}} with the refusal's status (and Retry-After when it has one).
void send_refusal(httplib::Response& res, const Refusal& r);
void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

[[nodiscard]] Outcome<nlohmann::json> body_object(const httplib::Request& req);
[[nodiscard]] Outcome<std::string> str_field(const nlohmann::json& obj, const char* key);
[[nodiscard]] Outcome<std::optional<std::string>> opt_str_field(const nlohmann::json& obj, const char* key);
[[nodiscard]] Outcome<std::int64_t> i64_field(const nlohmann::json& obj, const char* key);

}  // namespace velbrin::relay
