/*
 * Reads typed values out of a command's JSON arguments and turns each mismatch into a rejection
 * text. The free read_ functions convert one node and report a bare cause. Args looks a key up,
 * checks it for repetition, runs a converter and wraps the cause once with key and command. Record
 * does the same for the fields of a nested object, adding the field name instead. Both work on
 * pointers into the parsed payload, which must outlive them, and both define their typed readers
 * through macros that differ only in type and converter.
 */
#include "dispatch/args.h"

#include <limits>

#include <fmt/format.h>

namespace velbrin::dispatch {

using nlohmann::json;

namespace {

Error type_error(const json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
}

// Only a failure is changed: "invalid type: floating point `5.0`, expected i64" gains " (field
// `position`)" when that field was being read.
template <typename T>
Result<T> in_field(Result<T> r, std::string_view field) {
  if (!r) return fail(fmt::format("{} (field `{}`)", r.error().message, field));
  return r;
}

// Absent and null both become an empty optional, but a present value of the wrong type is still an
// error rather than none.
template <typename T>
Result<std::optional<T>> opt_of(const json* v, Result<T> (*read)(const json&)) {
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return fail(r.error());
  return std::optional<T>(std::move(*r));
}

// An integer node as written: signed, or non-negative beyond the signed range.
struct IntegerNode {
  bool is_integer;
  bool negative;
  // Meaningful for negative values; in the unsigned case it stays 0, so readers must look at
  // `negative` before choosing between s and u.
  std::int64_t s;
  std::uint64_t u;
};

// is_number_integer is true for unsigned nodes as well, so the unsigned test comes first; reading
// 9223372036854775808 as int64 would lose its value. Non-negative signed nodes are moved to u,
// leaving one range check per reader. A floating-point node such as 5.0 is not an integer here.
IntegerNode integer_of(const json& v) {
  if (v.is_number_unsigned()) return {true, false, 0, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    return {true, s < 0, s, s < 0 ? 0 : static_cast<std::uint64_t>(s)};
  }
  return {false, false, 0, 0};
}

}  // namespace

Result<std::string> read_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(type_error(v, "a string"));
}

Result<bool> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(type_error(v, "a boolean"));
}

Result<std::int64_t> read_i64(const json& v) {
  auto n = integer_of(v);
  if (!n.is_integer) return fail(type_error(v, "i64"));
  // Negative values always fit, so the check below concerns only the upper end:
  // 9223372036854775807 passes and 9223372036854775808 is refused.
  if (n.negative) return n.s;
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(fmt::format("invalid value: integer `{}`, expected i64", n.u));
  return static_cast<std::int64_t>(n.u);
}

Result<std::uint32_t> read_u32(const json& v) {
  auto n = integer_of(v);
  if (!n.is_integer) return fail(type_error(v, "u32"));
  // The sign is tested first because u is 0 for a negative node; without this, -1 would read as 0.
  // At the upper end 4294967295 passes and 4294967296 fails.
  if (n.negative) return fail(fmt::format("invalid value: integer `{}`, expected u32", n.s));
  if (n.u > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value: integer `{}`, expected u32", n.u));
  return static_cast<std::uint32_t>(n.u);
}

Result<std::vector<std::string>> read_text_list(const json& v) {
  // A binary node stands for an array of byte values, so [1, 2] is refused with its first element:
  // "invalid type: integer `1`, expected a string".
  if (v.is_binary()) {
    // Non-empty, so its first element is an integer where a string belongs.
    return fail(fmt::format("invalid type: integer `{}`, expected a string", v.get_binary().front()));
  }
  if (!v.is_array()) return fail(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_text(e);
    // The first bad element ends the reading; its cause does not say at which position it stood.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_bytes(const json& v) {
  // The usual case: the bytes are copied out, so the result does not depend on the payload.
  if (v.is_binary()) return std::vector<std::uint8_t>(v.get_binary().begin(), v.get_binary().end());
  if (!v.is_array()) return fail(type_error(v, "a sequence"));
  // A real array here is empty or holds at least one element that is not a byte.
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // Serves mainly to name the offending element. [1, 256] accepts 1 and then fails with "invalid
  // value: integer `256`, expected u8", while [] yields an empty vector.
  for (const auto& e : v) {
    auto n = integer_of(e);
    if (!n.is_integer) return fail(type_error(e, "u8"));
    if (n.negative) return fail(fmt::format("invalid value: integer `{}`, expected u8", n.s));
    if (n.u > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", n.u));
    out.push_back(static_cast<std::uint8_t>(n.u));
  }
  return out;
}

// ---- Record ----

Result<Record> Record::of(const Document& doc, const json& v, std::string_view name) {
  if (!v.is_object()) return fail(type_error(v, name));
  // Repetition is checked once for the whole object, so the field readers need no check of their
  // own, and even a repeated field that nobody reads is refused. Args differs: it checks only the
  // key being asked for.
  if (const std::string* dup = doc.first_duplicate(v)) return fail(fmt::format("duplicate field `{}`", *dup));
  // The record keeps a pointer to v, not a copy, so v has to outlive it.
  return Record(&v);
}

// nullptr means the field is absent; a field holding JSON null gives a valid pointer, so has() is
// true for it.
const json* Record::find(std::string_view field) const {
  auto it = obj_->find(field);
  return it == obj_->end() ? nullptr : &*it;
}

bool Record::has(std::string_view field) const { return find(field) != nullptr; }

// A missing field returns without in_field, since its message already names the field. A null
// value goes on to the converter and fails there as a wrong type.
#define VELBRIN_RECORD_REQUIRED(name, type, conv)                                   \
  Result<type> Record::name(std::string_view field) const {                         \
    const json* v = find(field);                                                    \
    if (v == nullptr) return fail(fmt::format("missing field `{}`", field));        \
    return in_field(conv(*v), field);                                               \
  }
// opt_of deals with the absent field, so find's nullptr can be passed straight on.
#define VELBRIN_RECORD_OPTIONAL(name, type, conv) \
  Result<std::optional<type>> Record::name(std::string_view field) const { return in_field(opt_of<type>(find(field), conv), field); }

// Each line defines one reader declared in Record; type and converter must agree with that
// declaration.
VELBRIN_RECORD_REQUIRED(text, std::string, read_text)
VELBRIN_RECORD_REQUIRED(integer, std::int64_t, read_i64)
VELBRIN_RECORD_REQUIRED(boolean, bool, read_bool)
VELBRIN_RECORD_OPTIONAL(opt_text, std::string, read_text)
VELBRIN_RECORD_OPTIONAL(opt_integer, std::int64_t, read_i64)
VELBRIN_RECORD_OPTIONAL(opt_boolean, bool, read_bool)

#undef VELBRIN_RECORD_REQUIRED
#undef VELBRIN_RECORD_OPTIONAL

// ---- Args ----

Args::Args(std::string command, const Document* doc, const json* payload)
    : command_(std::move(command)), doc_(doc), payload_(payload) {}

// For key pageId and command save_line the text starts with "invalid args `pageId` for command
// `save_line`: ". Causes must arrive unwrapped, or this prefix would appear twice.
std::string Args::reject(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// A payload that is not an object, such as an array, behaves like one without keys.
const json* Args::find(std::string_view key) const {
  if (payload_ == nullptr || !payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  return it == payload_->end() ? nullptr : &*it;
}

Result<const json*> Args::required(std::string_view key) const {
  // Tested before find, which also gives nullptr for a null payload and would turn this into a
  // missing-key message.
  if (payload_ == nullptr)
    return fail(reject(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command_, key)));
  const json* v = find(key);
  if (v == nullptr) return fail(reject(key, fmt::format("command {} missing required key {}", command_, key)));
  // Without a document there is no record of repeated keys, and the check is skipped. A null value
  // passes through here and is refused by the converter.
  if (doc_ != nullptr && doc_->is_duplicate(*payload_, key)) return fail(reject(key, fmt::format("duplicate field `{}`", key)));
  return v;
}

// An absent key is none, but a raw bytes payload is still an error even though the argument is
// optional.
Result<const json*> Args::optional(std::string_view key) const {
  if (payload_ == nullptr)
    return fail(reject(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command_, key)));
  const json* v = find(key);
  if (v == nullptr) return static_cast<const json*>(nullptr);
  // Comes before the null test, so a repeated key is rejected even when its value is null.
  if (doc_ != nullptr && doc_->is_duplicate(*payload_, key)) return fail(reject(key, fmt::format("duplicate field `{}`", key)));
  if (v->is_null()) return static_cast<const json*>(nullptr);
  return v;
}

// An error from required() is already a full rejection and is forwarded unchanged, whereas a
// converter's error is a bare cause and is wrapped here. In **v the first star opens the Result
// and the second follows the pointer, which is not null on success.
#define VELBRIN_ARG_REQUIRED(name, type, conv)                 \
  Result<type> Args::name(std::string_view key) const {        \
    auto v = required(key);                                    \
    if (!v) return fail(v.error());                            \
    auto r = conv(**v);                                        \
    if (!r) return fail(reject(key, r.error().message));       \
    return r;                                                  \
  }
// Success may carry a null pointer here, so it has to be tested before **v.
#define VELBRIN_ARG_OPTIONAL(name, type, conv)                              \
  Result<std::optional<type>> Args::name(std::string_view key) const {      \
    auto v = optional(key);                                                 \
    if (!v) return fail(v.error());                                         \
    if (*v == nullptr) return std::optional<type>{};                        \
    auto r = conv(**v);                                                     \
    if (!r) return fail(reject(key, r.error().message));                    \
    return std::optional<type>(std::move(*r));                              \
  }

// To add an argument type, declare the reader in Args and add a line here with a converter that
// returns Result of the same type.
VELBRIN_ARG_REQUIRED(text, std::string, read_text)
VELBRIN_ARG_REQUIRED(integer, std::int64_t, read_i64)
VELBRIN_ARG_REQUIRED(u32, std::uint32_t, read_u32)
VELBRIN_ARG_REQUIRED(boolean, bool, read_bool)
VELBRIN_ARG_REQUIRED(text_list, std::vector<std::string>, read_text_list)
VELBRIN_ARG_REQUIRED(bytes, std::vector<std::uint8_t>, read_bytes)
VELBRIN_ARG_OPTIONAL(opt_text, std::string, read_text)
VELBRIN_ARG_OPTIONAL(opt_integer, std::int64_t, read_i64)
VELBRIN_ARG_OPTIONAL(opt_u32, std::uint32_t, read_u32)
VELBRIN_ARG_OPTIONAL(opt_boolean, bool, read_bool)
VELBRIN_ARG_OPTIONAL(opt_bytes, std::vector<std::uint8_t>, read_bytes)

#undef VELBRIN_ARG_REQUIRED
#undef VELBRIN_ARG_OPTIONAL

}  // namespace velbrin::dispatch
