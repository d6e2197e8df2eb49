// The records that the trail folder export hands to the front end in one answer: every trail,
// every page and every pin that came from a page, with the count of pins that did not.
//
//   auto data = trail_export::list_data(db);      // TrailExportData, keys in their fixed order
//   auto index = trail_export::export_trail_folder_list_index(db);           // the same, no page texts
//   auto texts = trail_export::export_trail_folder_page_texts(db, {"p1", "p2"});
//   std::string json = data->to_json_text();    // json::dump_compact(data->to_json())
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::trail_export {

using Value = nlohmann::ordered_json;

struct TrailExportLineage {
  std::string id;
  std::string name;
  std::string mode;
  std::optional<std::string> parent_id;
  std::string created_at;
  Value to_json() const;
};

struct TrailExportPage {
  std::string id;
  std::string date;
  std::int64_t page_number = 0;
  std::optional<std::string> lineage_id;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> content_json;  // the stored document text, not parsed
  std::string created_at;
  std::string updated_at;
  // Without `with_text`, the record as the index lists it: no `content_json`.
  Value to_json(bool with_text = true) const;
};

struct TrailExportPin {
  std::string id;
  std::optional<std::string> lineage_id;
  std::string source_page_id;
  std::string object_type;
  std::optional<std::string> title;
  std::string content;
  std::int64_t position = 0;
  bool auto_insert = false;  // the stored integer is not 0; an unreadable value is false
  std::string created_at;
  std::string updated_at;
  Value to_json() const;
};

struct TrailExportData {
  std::vector<TrailExportLineage> lineages;
  std::vector<TrailExportPage> pages;
  std::vector<TrailExportPin> pins;
  std::int64_t skipped_orphan_pin_count = 0;
  // False for the index: the pages are written without their `content_json`.
  bool with_texts = true;
  Value to_json() const;
  // The same as json::dump_compact(to_json()), byte for byte, without building the pages' values
  // (the answer of a large journal's export).
  std::string to_json_text() const;
};

// "<stage><what>: <text>", the failure texts of the listing queries ("prepare pages: ...").
std::string fmt_prefix(std::string_view stage, std::string_view what, const Error& e);

// Row readers of the four queries.
Result<TrailExportLineage> map_lineage_row(const db::Row& row);
Result<TrailExportPage> map_page_row(const db::Row& row);
Result<TrailExportPin> map_pin_row(const db::Row& row);
Result<std::int64_t> count_orphan_pins(const db::Connection& conn);

// Reads everything under one hold of the database lock; the first failing query ends it with
// its prefixed text ("prepare pages: ...") and nothing partial is answered.
[[nodiscard]] Result<TrailExportData> export_trail_folder_list_data(db::DbHandle& db);

// The same records with the pages' texts left out, for an export that reads the texts in parts
// (export_trail_folder_page_texts) while it builds the files of the parts already read.
[[nodiscard]] Result<TrailExportData> export_trail_folder_list_index(db::DbHandle& db);

// The stored `content_json` of each page, in the order of `ids`; null for a page without text
// and for an id that names no page. Failures read "collect page texts: <text>".
[[nodiscard]] Result<std::vector<std::optional<std::string>>> export_trail_folder_page_texts(
    db::DbHandle& db, const std::vector<std::string>& ids);

}  // namespace velbrin::trail_export
