// Walks over a page document (the editor's JSON tree). Pure functions: no database, never fail.
// They read only "type", "text", "attrs" and "content"; a key holding another JSON kind counts
// as absent. Every walk keeps its own stack on the heap, so a document's depth costs memory, not
// call frames; text becomes a document only through parse_document, which refuses one nested
// deeper than kMaxDocumentDepth (copies and dumps of a document still recurse).
//
//   auto doc = commands::parse_document(content_json);      // kDocumentTooDeep, or the reader's error
//
//   std::set<std::string> targets;
//   commands::collect_page_ref_targets(doc, targets);       // pageRef targetIds
//   bool blank = commands::content_is_empty(page.content_json);
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "search/plain_text.h"

namespace velbrin::commands {

using search::json_nesting_exceeds;
using search::kMaxDocumentDepth;
inline constexpr std::string_view kDocumentTooDeep = "document nested too deeply";

// A page document from its text: fails with kDocumentTooDeep when its arrays and objects nest
// deeper than kMaxDocumentDepth (checked before parsing), else as the strict JSON reader does.
[[nodiscard]] Result<nlohmann::json> parse_document(std::string_view text);
// Whether a document text nests deeper than kMaxDocumentDepth.
inline bool document_too_deep(std::string_view text) { return json_nesting_exceeds(text, kMaxDocumentDepth); }

// Empty: absent, blank, not JSON, or every top-level block an empty paragraph (one holding only
// white-space text and line breaks). Every other block is writing, empty or not: a chart, a
// table, a rule, a code block, an image or a file; the front end's isEmptyDocument is the same
// rule. Unreadable text is never blank: a document nested too deeply is not empty, and JSON that
// is no node (a list, an object without a type) is empty only without non-blank text or media.
bool content_is_empty(const std::optional<std::string>& content_json);
// The node's or any descendant's "text" is non-blank.
bool node_has_text(const nlohmann::json& node);
// The value or a node below it is of type "localImage" or "attachment".
bool doc_has_media(const nlohmann::json& value);
// A "dayMarker" node among `nodes` whose attrs.date equals `date` byte for byte.
bool content_has_day_marker(const nlohmann::json& nodes, std::string_view date);
// Positions of the top-level "dayMarker" nodes.
std::vector<std::size_t> day_marker_indices(const nlohmann::json& nodes);

// "pageRef" nodes' non-empty string attrs.targetId, depth first (also below pageRef nodes).
void collect_page_ref_targets(const nlohmann::json& node, std::set<std::string>& out);
// Every "text" string (empty ones too) of the tree, in document order.
void collect_text_values(const nlohmann::json& value, std::vector<std::string>& out);
// Removes attrs.blockId from every node.
void strip_block_ids(nlohmann::json& node);

// "pinRef" nodes' non-empty string attrs.pinId.
void collect_pin_ref_ids(const nlohmann::json& node, std::set<std::string>& out);
// Pinned blocks by pin id, in document order; a pinned block's own content is not searched.
// The id order of first appearance is kept in `order` so callers can work deterministically.
// The blocks point into the walked tree, which must outlive them.
struct PinnedNodes {
  std::unordered_map<std::string, std::vector<const nlohmann::json*>> by_id;
  std::vector<std::string> order;
};
void collect_pinned_nodes(const nlohmann::json& node, PinnedNodes& out);
// Removes attrs.pinId from every node that is not a "pinRef".
void strip_pin_ids(nlohmann::json& node);

}  // namespace velbrin::commands
