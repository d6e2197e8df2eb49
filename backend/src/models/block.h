// Block (one row of `blocks`) and BlockItem (one row of `block_items`), read strictly by column
// name in table order; absent optionals are written to JSON as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct Block {
  std::string id;
  std::string page_id;
  std::string block_type;
  std::optional<std::string> name;
  std::int64_t position = 0;
  bool is_shared = false;
  std::string created_at;

  static Result<Block> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Block&) const = default;
};

struct BlockItem {
  std::string id;
  std::string block_id;
  std::string text;
  std::string state;
  std::int64_t position = 0;
  std::string created_at;

  static Result<BlockItem> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const BlockItem&) const = default;
};

}  // namespace velbrin::models
