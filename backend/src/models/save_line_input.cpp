/*
 * Builds a SaveLineInput from JSON text or from an already parsed value, or returns an error with
 * a readable message. parse only turns text into a value and from_json makes the shape checks, so
 * both entry points accept the same object and array forms.
 */
#include "models/save_line_input.h"

#include <fmt/format.h>

#include "json/parse.h"
#include "json/read.h"
#include "models/read_field.h"

namespace velbrin::models {

namespace {
constexpr std::string_view kRecord = "struct SaveLineInput";
}

Result<SaveLineInput> SaveLineInput::from_json(const nlohmann::json& v) {
  SaveLineInput in;
  if (v.is_array()) {
    // Both length tests come before the reads of v[0] to v[2], because indexing a const nlohmann
    // array past its end is undefined.
    if (v.size() < 3) return fail(fmt::format("invalid length {}, expected {} with 3 elements", v.size(), kRecord));
    if (v.size() > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    VELBRIN_READ_FIELD(in.text, json::to_string(v[0]));
    VELBRIN_READ_FIELD(in.state, json::to_string(v[1]));
    VELBRIN_READ_FIELD(in.pause_duration_ms, json::to_opt_i64(v[2]));
    return in;
  }
  auto f = json::Fields::of(v, kRecord);
  if (!f) return fail(f.error());
  VELBRIN_READ_FIELD(in.text, f->string("text"));
  VELBRIN_READ_FIELD(in.state, f->string("state"));
  VELBRIN_READ_FIELD(in.pause_duration_ms, f->opt_i64("pause_duration_ms"));
  return in;
}

Result<SaveLineInput> SaveLineInput::parse(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  return from_json(*v);
}

}  // namespace velbrin::models
