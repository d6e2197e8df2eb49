// Page: one row of `pages` (a page of a day, also called a focus), as the commands answer it.
//
//   auto page = conn.query_row("SELECT * FROM pages WHERE id = ?", {id}, models::Page::from_row);
//   std::string text = json::dump_compact(page->to_json());
//
// Fields are read by column name in table order, strictly (no conversion between storage
// classes; NULL only where optional). `yjs_state` alone is lenient: a BLOB gives its bytes, and
// anything else (NULL, another class, no such column) gives absent. In JSON every absent optional
// is null, except `yjs_state`, whose key is left out when absent and is an array of byte values
// otherwise. `content_json` is written as a JSON string holding the document text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::models {

struct Page {
  std::string id;
  std::string date;
  std::int64_t page_number = 0;
  std::optional<std::string> context;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  bool what_shifted_complete = false;
  bool what_shifted_edited = false;
  std::optional<std::string> voice_memo_path;
  std::optional<std::string> voice_memo_transcript;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> parent_id;
  bool is_open = true;
  std::optional<std::string> lineage_id;
  std::optional<std::string> content_json;
  std::optional<std::vector<std::uint8_t>> yjs_state;

  static Result<Page> from_row(const db::Row& row);
  nlohmann::ordered_json to_json() const;
  bool operator==(const Page&) const = default;
};

}  // namespace velbrin::models
