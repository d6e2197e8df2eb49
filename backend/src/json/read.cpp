/*
 * Turns parsed JSON values into C++ types without coercion, and words the errors for whatever does
 * not fit. Free converters handle one value; the typed readers of Fields look a member up by name,
 * pass it to the matching converter and add the key to a conversion failure. Fields holds only a
 * pointer to the object, and get returns a pointer into it, so the JSON value must outlive both.
 */
#include "json/read.h"

#include <limits>

#include <fmt/format.h>

namespace velbrin::json {

namespace {

using nlohmann::json;

Error type_error(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Appends the key to a converter's error, so that a bare "expected a string" also tells which
// member was wrong; a success passes through unchanged.
template <typename T>
Result<T> in_field(Result<T> r, std::string_view key) {
  if (!r) return fail(fmt::format("{} (field `{}`)", r.error().message, key));
  return r;
}

}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump prints the parsed value rather than the source text, so a number written 5e0 is
    // reported as `5.0`.
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::int64_t> to_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below; 9223372036854775808 would otherwise come out negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    // The type is right and only the size is not, hence "invalid value" instead of "invalid type".
    return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return fail(type_error(v, "i64"));
}

Result<std::string> to_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(type_error(v, "a string"));
}

Result<bool> to_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(type_error(v, "a boolean"));
}

Result<std::vector<std::string>> to_string_list(const json& v) {
  if (!v.is_array()) return fail(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = to_string(e);
    // The first element that is not a string fails the whole list; the error describes that
    // element but not its position.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<std::int64_t>> to_opt_i64(const json& v) {
  // Null is settled here, before to_i64, which would refuse it.
  if (v.is_null()) return std::optional<std::int64_t>{};
  auto r = to_i64(v);
  if (!r) return fail(r.error());
  return std::optional<std::int64_t>(*r);
}

Result<std::optional<std::string>> to_opt_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto r = to_string(v);
  if (!r) return fail(r.error());
  return std::optional<std::string>(std::move(*r));
}

Result<std::optional<bool>> to_opt_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  auto r = to_bool(v);
  if (!r) return fail(r.error());
  return std::optional<bool>(*r);
}

Result<Fields> Fields::of(const json& v, std::string_view record) {
  if (!v.is_object()) return fail(type_error(v, record));
  return Fields(&v);
}

const json* Fields::find(std::string_view key) const {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

Result<const json*> Fields::get(std::string_view key) const {
  if (const json* v = find(key)) return v;
  return fail(fmt::format("missing field `{}`", key));
}

// A missing key returns get's error as it is, since that text already names the key; only
// conversion errors go through in_field.
#define VELBRIN_REQUIRED(name, type, conv)                        \
  Result<type> Fields::name(std::string_view key) const {         \
    auto v = get(key);                                            \
    if (!v) return fail(v.error());                               \
    return in_field(conv(**v), key);                              \
  }
// A missing key never reaches the converter, while null does and is turned into absent there; a
// present value of the wrong type still fails.
#define VELBRIN_OPTIONAL(name, type, conv)                        \
  Result<std::optional<type>> Fields::name(std::string_view key) const { \
    const json* v = find(key);                                    \
    if (!v) return std::optional<type>{};                         \
    return in_field(conv(*v), key);                               \
  }

VELBRIN_REQUIRED(i64, std::int64_t, to_i64)
VELBRIN_REQUIRED(string, std::string, to_string)
VELBRIN_REQUIRED(boolean, bool, to_bool)
VELBRIN_REQUIRED(string_list, std::vector<std::string>, to_string_list)
VELBRIN_OPTIONAL(opt_i64, std::int64_t, to_opt_i64)
VELBRIN_OPTIONAL(opt_string, std::string, to_opt_string)
VELBRIN_OPTIONAL(opt_bool, bool, to_opt_bool)

#undef VELBRIN_REQUIRED
#undef VELBRIN_OPTIONAL

}  // namespace velbrin::json
