// The seed file: one UTF-8 JSON value holding the trails, pages and pins of a demonstration
// database, read by strict rules (no repeated key, no byte-order mark, nothing after the value,
// null only where a field allows it, integers exactly as written), and the two conversions the
// import applies to a page: its date token and its plain-text content.
//
//   auto seed = bin::cli::parse_seed(text);                   // "failed to parse seed JSON: ..."
//   auto date = bin::cli::resolve_date_token(" -7d ");        // a week before today
//   nlohmann::json doc = bin::cli::content_to_doc("one\n\ntwo");  // two paragraphs
//
// Every record may also be written as an array of its field values in the order the structs
// below declare them; values with a default may be left off the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::bin::cli {

// Arrays and objects that the import reads nest at most this deep, the top level counting as one.
inline constexpr int kMaxSeedDepth = 127;

struct SeedTrail {
  std::string slug;
  std::string name;
  std::string mode = "discrete";
  std::optional<std::string> parent;
};

struct SeedPage {
  std::string date;
  std::optional<std::string> trail;
  std::int64_t page_number = 1;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> content;
  std::optional<nlohmann::json> doc;  // null counts as absent
};

struct SeedPin {
  std::optional<std::string> id;
  std::string page_date;
  std::string kind = "note";
  std::string label;
  std::optional<std::string> content;
  std::optional<std::string> trail;
};

struct Seed {
  std::vector<SeedTrail> trails;
  std::vector<SeedPage> pages;
  std::vector<SeedPin> pins;
};

// "failed to parse seed JSON: " and the fault with where it lies (a line and column for the
// syntax, a path such as pages[2].page_number for the fields).
[[nodiscard]] Result<Seed> parse_seed(std::string_view text);

// "today", "-Nd" (N days before today; a negative N counts forward) or an existing YYYY-MM-DD
// date, after trimming white space; else "unrecognized date token: ...". A -Nd whose day falls
// outside the years 1 to 9999 is refused too.
[[nodiscard]] Result<std::string> resolve_date_token(std::string_view token);
[[nodiscard]] Result<std::string> resolve_date_token(std::string_view token, std::chrono::sys_days today);

// Paragraphs from the pieces between blank lines ("\n\n"), each trimmed, empty ones dropped.
nlohmann::json content_to_doc(std::string_view content);

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace velbrin::bin::cli
