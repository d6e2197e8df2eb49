// Typed readers of a command's arguments, with the rejection texts every command shares.
//
//   dispatch::Args args("save_line", doc, payload);
//   auto page_id = args.text("pageId");            // missing: the missing-key rejection
//   auto input = args.record<SaveLineInput>("input", "struct SaveLineInput", read_input);
//
// Every failure is the invalid-argument rejection
//   "invalid args `<key>` for command `<command>`: <cause>"
// with one of these causes:
//   - "command <command> missing required key <key>" (key absent; null is a wrong type instead,
//     except for the optional kinds, where absent and null both read as none);
//   - the reader's description of what was found and what was expected, e.g.
//     "invalid type: floating point `5.0`, expected i64", "invalid value: integer `256`, expected u8",
//     "invalid value: integer `9223372036854775808`, expected i64", "duplicate field `pageId`";
//   - "command <command> expected a value for key <key> but the IPC call used a bytes payload".
// Integers are exact JSON integers: a fraction or an exponent is refused even for a whole value.
// Keys that no reader asks for are ignored, also when repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "dispatch/payload.h"

namespace velbrin::dispatch {

// Conversions of one value; their errors are causes (no key, no command).
Result<std::string> read_text(const nlohmann::json& v);
Result<bool> read_bool(const nlohmann::json& v);
Result<std::int64_t> read_i64(const nlohmann::json& v);
Result<std::uint32_t> read_u32(const nlohmann::json& v);
Result<std::vector<std::string>> read_text_list(const nlohmann::json& v);
Result<std::vector<std::uint8_t>> read_bytes(const nlohmann::json& v);

// The members of one record argument (an object inside the payload), read by field name.
class Record {
 public:
  // Fails with "invalid type: <found>, expected <name>" for anything but an object, and with
  // "duplicate field `k`" when the object repeats a key.
  static Result<Record> of(const Document& doc, const nlohmann::json& v, std::string_view name);

  const nlohmann::json& value() const { return *obj_; }
  bool has(std::string_view field) const;
  Result<std::string> text(std::string_view field) const;
  Result<std::optional<std::string>> opt_text(std::string_view field) const;
  Result<std::int64_t> integer(std::string_view field) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<std::optional<bool>> opt_boolean(std::string_view field) const;

 private:
  Record(const nlohmann::json* obj) : obj_(obj) {}
  const nlohmann::json* find(std::string_view field) const;
  const nlohmann::json* obj_;
};

template <typename T>
using RecordReader = std::function<Result<T>(const Document&, const nlohmann::json&)>;

// Reads a record with Record::of and a field reader; the common case of RecordReader.
template <typename T>
RecordReader<T> fields_reader(std::string name, std::function<Result<T>(const Record&)> read) {
  return [name = std::move(name), read = std::move(read)](const Document& doc, const nlohmann::json& v) -> Result<T> {
    auto rec = Record::of(doc, v, name);
    if (!rec) return fail(rec.error());
    return read(*rec);
  };
}

class Args {
 public:
  // `payload` is the value the page sent as the arguments; a value other than an object reads
  // as an object without keys. A null `payload` stands for a raw byte payload.
  Args(std::string command, const Document* doc, const nlohmann::json* payload);

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  Result<std::optional<std::vector<std::uint8_t>>> opt_bytes(std::string_view key) const;

  template <typename T>
  Result<T> record(std::string_view key, const RecordReader<T>& read) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    auto r = read(*doc_, **v);
    if (!r) return fail(reject(key, r.error().message));
    return r;
  }

  template <typename T>
  Result<std::optional<T>> opt_record(std::string_view key, const RecordReader<T>& read) const {
    auto v = optional(key);
    if (!v) return fail(v.error());
    if (*v == nullptr) return std::optional<T>{};
    auto r = read(*doc_, **v);
    if (!r) return fail(reject(key, r.error().message));
    return std::optional<T>(std::move(*r));
  }

  template <typename T>
  Result<std::vector<T>> record_list(std::string_view key, const RecordReader<T>& read) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    const nlohmann::json unpacked = (*v)->is_binary() ? unpack(**v) : nlohmann::json();
    const nlohmann::json& arr = (*v)->is_binary() ? unpacked : **v;
    if (!arr.is_array()) return fail(reject(key, "invalid type: " + describe_value(arr) + ", expected a sequence"));
    std::vector<T> out;
    out.reserve(arr.size());
    for (const auto& item : arr) {
      auto r = read(*doc_, item);
      if (!r) return fail(reject(key, r.error().message));
      out.push_back(std::move(*r));
    }
    return out;
  }

  // The invalid-argument rejection for `key` with `cause`.
  std::string reject(std::string_view key, std::string_view cause) const;

 private:
  // The value under key; missing, a raw payload or a repeated key are rejections.
  Result<const nlohmann::json*> required(std::string_view key) const;
  // As required(), but absent or null give nullptr.
  Result<const nlohmann::json*> optional(std::string_view key) const;
  const nlohmann::json* find(std::string_view key) const;

  std::string command_;
  const Document* doc_;
  const nlohmann::json* payload_;
};

}  // namespace velbrin::dispatch
