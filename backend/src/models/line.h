// Line (one row of `lines`) and SessionMarker (one row of `session_markers`), read strictly by
// column name in table order; absent optionals are written to JSON as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct Line {
  std::string id;
  std::string page_id;
  std::int64_t position = 0;
  std::string text;
  std::string state;
  bool margin_mark = false;
  bool is_commitment = false;
  bool commitment_confirmed = false;
  bool commitment_closed = false;
  std::optional<std::string> commitment_context;
  std::optional<std::int64_t> pause_duration_ms;
  std::string created_at;

  static Result<Line> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Line&) const = default;
};

struct SessionMarker {
  std::string id;
  std::string page_id;
  std::string timestamp;
  std::optional<std::string> label;

  static Result<SessionMarker> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const SessionMarker&) const = default;
};

}  // namespace velbrin::models
