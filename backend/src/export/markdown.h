// Page documents written as Markdown, byte for byte as the front end writes the body of a page
// file: each block in its form (headings, paragraphs with their marks and links, lists, quotes,
// code fences, tables, rules, charts with their source comment, recipe, decision and question
// blocks, day markers, references as text), a comment line with the block's id, kind and state
// in front of the blocks that have a kind, blocks joined by one empty line, one newline at the end.
//
//   auto stored = export_::read_stored_document(page.content_json);
//   std::string body = export_::page_markdown(stored, page.id);   // "" when there is no writing
//
// Where the front end's writer has no form for a node that holds text (a node type this version
// does not know, or a known one out of its place), this writer keeps the text: as a paragraph of
// its inline content, or as its child blocks. A stored document that cannot be read at all is
// written as it is stored, in a code fence, rather than lost.
#pragma once

#include <string>
#include <string_view>

#include "export/stored_document.h"

namespace velbrin::export_ {

// The body of a document ({"type": "doc"}), ending in one newline ("\n" when no block writes
// anything). Legacy nodes must already be converted (normalise_legacy_nodes).
std::string document_markdown(const Json& doc, std::string_view page_id);

// The Markdown of a page's stored document: its body (legacy nodes converted first), the stored
// text in a code fence when it is Unreadable, and "" when it holds no writing.
std::string page_markdown(StoredDocument& stored, std::string_view page_id, std::string_view stored_text);

// The text between two fences of backticks, each longer than any run of three or more at the
// start of one of its lines: "```\n<text>\n```" for most texts.
std::string fenced(std::string_view language, std::string_view text);

}  // namespace velbrin::export_
