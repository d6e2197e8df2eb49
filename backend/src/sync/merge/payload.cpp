/*
 * Typed lookups in an operation's payload, all resting on member(), so a payload that is itself
 * not an object reads like one with the key missing.
 */
#include "sync/merge/payload.h"

#include "json/read.h"

namespace velbrin::sync::merge {

const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::int64_t> i64_at(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  // The integer rule is to_i64's, so a number it refuses reads as absent, and read_stamp then
  // gives 0.
  auto r = json::to_i64(*m);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<bool> bool_at(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::int64_t read_stamp(const nlohmann::json& payload) { return i64_at(payload, "hlc_ts").value_or(0); }

std::string read_sub_op(const nlohmann::json& payload) { return text_at(payload, "op").value_or(""); }

// Null means malformed here, not missing: a missing key gives the shared static empty object.
// Otherwise the result points into payload and must not outlive it.
const nlohmann::json* read_fields(const nlohmann::json& payload) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto* f = member(payload, "fields");
  if (!f || f->is_null()) return &kEmpty;
  return f->is_object() ? f : nullptr;
}

}  // namespace velbrin::sync::merge
