// SharedObject: a pin, one row of `shared_objects`, optionally joined with its source page.
//
//   // plain row (create_pin): source_page_lineage_id is never looked up and is always null
//   conn.query_row("SELECT * FROM shared_objects WHERE id = ?", {id}, models::SharedObject::from_row);
//   // pin lists: the twelve columns of `so` plus "p.lineage_id AS source_page_lineage_id"
//   conn.query_map(sql, params, models::SharedObject::from_joined_row);
//
// Strict fields follow the common record rules. `source_page_lineage_id` (joined rows only),
// `auto_insert` and `diverged` are lenient and never fail: a TEXT / INTEGER gives the value, and
// NULL, another class or a missing column gives absent / false. JSON always holds all thirteen
// keys in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct SharedObject {
  std::string id;
  std::optional<std::string> lineage_id;
  std::optional<std::string> source_page_id;
  std::optional<std::string> source_page_lineage_id;
  std::string object_type;
  std::optional<std::string> title;
  std::string content;
  std::string status;
  std::int64_t position = 0;
  bool auto_insert = false;
  bool diverged = false;
  std::string created_at;
  std::string updated_at;

  static Result<SharedObject> from_row(const db::Row& row);
  static Result<SharedObject> from_joined_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const SharedObject&) const = default;
};

}  // namespace velbrin::models
