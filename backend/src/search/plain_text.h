// The searchable text of a page document: every "text" string (untrimmed) and the trimmed,
// non-blank "blockTitle", "filename" and "alt" attributes, in document order, joined by "\n".
//
//   auto doc = json::parse_strict(page.content_json.value_or(""));
//   std::string text = doc ? search::extract_plain_text(*doc).value_or("") : "";
//
// Node types are never looked at: any node carrying these keys contributes.
//
// Page documents come from the editor and from other devices. A document whose arrays and objects
// nest deeper than kMaxDocumentDepth is refused wherever text becomes a document (saves, merges,
// imports), and reads as no document here, so no copy, dump or walk of one can run out of stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velbrin::search {

// The deepest nesting of arrays and objects a page document may have; the editor's documents stay
// far below it.
inline constexpr std::size_t kMaxDocumentDepth = 512;

// Whether the JSON text's arrays and objects nest deeper than `limit` (strings are skipped; the
// text need not be valid JSON). One pass, no recursion: safe to run before any parser.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

// Absent when the document contributes no piece at all.
std::optional<std::string> extract_plain_text(const nlohmann::json& doc);
std::optional<std::string> extract_plain_text_owned(nlohmann::json doc);

// The text a page's full-text row holds for its document: the extraction of the parsed
// document, or the empty text when it is absent, nests too deeply, does not parse or yields
// nothing.
std::string page_text(const std::optional<std::string>& content_json);
std::string page_text(std::string_view content_json);
inline std::string page_text(const std::string& content_json) { return page_text(std::string_view(content_json)); }
inline std::string page_text(const char* content_json) { return page_text(std::string_view(content_json)); }

}  // namespace velbrin::search
