/*
 * Maps a typed format name to an enum value and that value to a file extension, matching on one
 * lower-cased copy of the name.
 */
#include "export/format.h"

#include <string>

#include "search/unicode.h"

namespace velbrin::export_ {

Result<ExportFormat> parse_format(std::string_view name) {
  const std::string lower = search::to_lower_full(name);
  if (lower == "md" || lower == "markdown") return ExportFormat::Markdown;
  if (lower == "json") return ExportFormat::Json;
  if (lower == "txt" || lower == "text") return ExportFormat::Text;
  return fail("unknown export format: " + lower);
}

std::string_view extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Markdown: return "md";
    case ExportFormat::Json: return "json";
    case ExportFormat::Text: return "txt";
  }
  // Covers a value outside the enumerators, which the switch lets fall through.
  return "txt";
}

}  // namespace velbrin::export_
