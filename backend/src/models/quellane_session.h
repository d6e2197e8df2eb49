// QuellaneSession: a finished focus-timer session, one row of `quellane_sessions`, read strictly
// by column name in table order (`ended_at` is required: NULL fails the row).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct QuellaneSession {
  std::string id;
  std::string page_id;
  std::int64_t intended_min = 0;
  std::int64_t actual_sec = 0;
  bool completed = false;
  std::string started_at;
  std::string ended_at;

  static Result<QuellaneSession> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const QuellaneSession&) const = default;
};

}  // namespace velbrin::models
