// Lineage: a trail, one row of `lineages`, read strictly by column name in table order.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct Lineage {
  std::string id;
  std::string name;
  std::string created_at;
  std::string mode;
  std::optional<std::string> parent_id;

  static Result<Lineage> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Lineage&) const = default;
};

}  // namespace velbrin::models
