// The composite answers that commands assemble themselves, and the helpers that write any record
// answer: a single record is one object, an answer that may find nothing is that object or null,
// a list is an array in the order built ("[]" when empty).
//
//   models::PageWithLines pwl{page, lines, markers};
//   std::string out = models::answer_text(pwl);              // {"page":{...},"lines":[],...}
//   std::string list = models::answer_text(summaries);       // [{...},{...}]
//   std::string maybe = models::answer_text(optional_page);  // {...} or null
//
// Fields follow the common record rules: keys in field order, text as strings, booleans as
// true/false, absent optionals as null; no field here is ever left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "models/block.h"
#include "models/line.h"
#include "models/page.h"

namespace velbrin::models {

struct PageWithLines {
  Page page;
  std::vector<Line> lines;
  std::vector<SessionMarker> session_markers;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PageWithLines&) const = default;
};

struct PageSummary {
  std::string id;
  std::string date;
  std::int64_t page_number = 0;
  std::vector<std::string> preview_lines;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  bool what_shifted_complete = false;
  bool is_open = true;
  std::optional<std::string> parent_id;
  std::optional<std::string> lineage_id;
  std::int64_t line_count = 0;
  std::string created_at;
  std::optional<std::string> content_json;
  std::int64_t pin_count = 0;
  std::int64_t backlink_count = 0;
  std::optional<std::string> updated_at;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PageSummary&) const = default;
};

struct PageMentionItem {
  std::string page_id;
  std::string date;
  std::int64_t page_number = 0;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> lineage_id;
  std::optional<std::string> lineage_mode;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PageMentionItem&) const = default;
};

struct ShiftItem {
  std::string date;
  std::string text;
  std::optional<std::string> what_matters_now;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ShiftItem&) const = default;
};

struct GroundData {
  std::optional<std::string> first_write_date;
  std::int64_t total_pages = 0;
  std::vector<std::string> writing_dates;
  std::vector<ShiftItem> recent_shifts;

  nlohmann::ordered_json to_json() const;
  bool operator==(const GroundData&) const = default;
};

struct BlockWithItems {
  Block block;
  std::vector<BlockItem> items;

  nlohmann::ordered_json to_json() const;
  bool operator==(const BlockWithItems&) const = default;
};

struct PinReferenceItem {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::string updated_at;
  std::string scope_label;
  std::optional<std::string> lineage_id;

  nlohmann::ordered_json to_json() const;
  bool operator==(const PinReferenceItem&) const = default;
};

struct FoldResult {
  std::int64_t pages_moved = 0;
  std::int64_t pins_moved = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const FoldResult&) const = default;
};

// JSON values of answers: a record, a list of records, or a record that may be absent (null).
template <typename T>
nlohmann::ordered_json answer_json(const T& record) {
  return record.to_json();
}
template <typename T>
nlohmann::ordered_json answer_json(const std::vector<T>& records) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& r : records) a.push_back(r.to_json());
  return a;
}
template <typename T>
nlohmann::ordered_json answer_json(const std::optional<T>& record) {
  return record ? record->to_json() : nlohmann::ordered_json(nullptr);
}

// The compact text of an answer, as the front end receives it.
template <typename T>
std::string answer_text(const T& answer) {
  return json::dump_compact(answer_json(answer));
}

}  // namespace velbrin::models
