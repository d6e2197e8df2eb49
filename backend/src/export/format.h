// The formats of the page export, by the names a person types for them.
//
//   auto f = export_::parse_format("Markdown");     // ExportFormat::Markdown
//   auto g = export_::parse_format("PDF");          // "unknown export format: pdf"
//   std::string_view ext = export_::extension(*f);  // "md"
#pragma once

#include <string_view>

#include "error/error.h"

namespace velbrin::export_ {

enum class ExportFormat { Markdown, Json, Text };

// Lower-cases the whole name (full Unicode lower-casing) and compares it exactly, without
// trimming: "md"/"markdown", "json", "txt"/"text". Anything else fails with
// "unknown export format: " followed by the lower-cased name.
[[nodiscard]] Result<ExportFormat> parse_format(std::string_view name);

// The page files' extension: "md", "json" or "txt".
std::string_view extension(ExportFormat format);

}  // namespace velbrin::export_
