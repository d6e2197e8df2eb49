// Command answers as JSON. A body's value becomes one JSON value: nothing (void, std::monostate,
// an absent optional) is null, a record is the object its to_json() writes in field order, a list
// is an array, bytes are an array of integers 0..255.
//
//   return dispatch::answer(desktop::take_desktop_actions(*pending));   // Result<std::vector<Action>>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "json/write.h"

namespace velbrin::dispatch {

using Value = nlohmann::ordered_json;

// JSON text of the answer, or the rejection text.
using Outcome = Result<std::string>;

template <typename T>
concept HasToJson = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<Value>;
};

inline Value to_value(std::monostate) { return Value(nullptr); }
inline Value to_value(std::nullptr_t) { return Value(nullptr); }
inline Value to_value(bool v) { return Value(v); }
inline Value to_value(std::int64_t v) { return Value(v); }
inline Value to_value(int v) { return Value(static_cast<std::int64_t>(v)); }
inline Value to_value(std::uint32_t v) { return Value(static_cast<std::uint64_t>(v)); }
inline Value to_value(std::uint64_t v) { return Value(v); }
inline Value to_value(const std::string& v) { return Value(v); }
inline Value to_value(const char* v) { return Value(v); }
inline Value to_value(const Value& v) { return v; }
inline Value to_value(const nlohmann::json& v) { return Value::parse(v.dump()); }
inline Value to_value(const std::vector<std::uint8_t>& bytes) {
  Value arr = Value::array();
  for (auto b : bytes) arr.push_back(static_cast<std::uint64_t>(b));
  return arr;
}
template <HasToJson T>
Value to_value(const T& v) {
  return v.to_json();
}
template <typename T>
Value to_value(const std::optional<T>& v) {
  return v ? to_value(*v) : Value(nullptr);
}
template <typename T>
  requires(!std::is_same_v<T, std::uint8_t>)
Value to_value(const std::vector<T>& v) {
  Value arr = Value::array();
  for (const auto& e : v) arr.push_back(to_value(e));
  return arr;
}

// A body's result as the command's outcome: its value as compact JSON, or its error text unchanged.
template <typename T>
Outcome answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return json::dump_compact(to_value(*r));
  }
}

// A value that cannot fail.
template <typename T>
Outcome answer_value(const T& v) {
  return json::dump_compact(to_value(v));
}

}  // namespace velbrin::dispatch
