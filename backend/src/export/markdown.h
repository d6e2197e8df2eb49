// Page documents written as Markdown, byte for byte as the front end writes the body of a page
// file: each block in its form (headings, paragraphs with their marks and links, lists, quotes,
// code fences, tables, rules, charts with their source comment, recipe, decision and question
// blocks, day markers, references as text), a comment line with the block's id, kind and state
// in front of the blocks that have a kind, blocks joined by one empty line, one newline at the end.
//
//   std::string body = export_::page_markdown(page.id, page.content_json);   // "" when there is no writing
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
std::string document_markdown(const doc::Value& doc, std::string_view page_id);

// Appends the Markdown of a page's stored document, read into `tree` from `stored_text`, after
// `separator`: its body (legacy nodes converted first), or the stored text in a code fence when
// it is Unreadable; nothing at all when it holds no writing.
void append_page_markdown(std::string& out, const StoredDocument& stored, doc::Tree& tree, std::string_view page_id,
                          std::string_view stored_text, std::string_view separator);
// The same for one stored text on its own.
std::string page_markdown(std::string_view page_id, std::string_view stored_text);

// The text between two fences of backticks, each longer than any run of three or more at the
// start of one of its lines: "```\n<text>\n```" for most texts.
std::string fenced(std::string_view language, std::string_view text);

}  // namespace velbrin::export_
