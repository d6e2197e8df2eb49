// A page's stored document as the writers read it: the lenient reading of `content_json`, the
// conversion of documents written before lists had markers, recipes their name and question
// blocks their pairs, and the block ids derived from the page id and a block's place, which make
// the ids of a document that never had any the same on every device and in every export.
//
//   doc::Tree tree;
//   auto stored = export_::read_stored_document(page.content_json, tree);  // Document, Empty or Unreadable
//   if (stored.kind == StoredDocument::Document) {
//     const doc::Value& current = export_::normalise_legacy_nodes(*stored.doc, tree);
//     export_::DerivedIds ids(current, page.id);                          // ids.of(node): "d…" or null
//   }
//
// Nodes keep their members in the order they were read, as the front end's documents keep them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "export/document_tree.h"

namespace velbrin::export_ {

struct StoredDocument {
  enum Kind {
    Empty,       // no document: absent, blank, or JSON without any text in it
    Document,    // `doc` is {"type": "doc", ...} (a lone node of another type is wrapped in one)
    Unreadable,  // the text is not JSON (or nests too deeply), or is JSON of another shape that
                 // holds text: the writers keep the stored text itself rather than lose it
  };
  Kind kind = Empty;
  const doc::Value* doc = nullptr;  // held by the tree it was read into
};

// The stored text read without failing, into `tree` (cleared first). A document with
// "content": [] is a Document.
StoredDocument read_stored_document(std::string_view content_json, doc::Tree& tree);

// The document with legacy nodes converted: bulletList/orderedList/taskList become `list`,
// taskItem and list items without a marker become marked `listItem`s, algorithmBlock becomes
// recipeBlock, and question blocks are regrouped into pairs with their "Q: " and "A: " prefixes
// cut. A document without legacy nodes comes back as it is (the same value); a converted one is
// made in `tree`.
const doc::Value& normalise_legacy_nodes(const doc::Value& document, doc::Tree& tree);

// 53-bit cyrb53 (seed 0) over the UTF-16 code units of `text`.
std::uint64_t cyrb53(std::string_view text);
// "d" and the cyrb53 of "<page id>:<path joined by .>" (and "#n" for n above 0) in base 36.
std::string derived_block_id(std::string_view page_id, const std::vector<std::size_t>& path, unsigned n);

// The derived ids a page's file gives the id-bearing blocks that have none, or whose id an
// earlier block already holds: walked in document order, each gets the first candidate that no
// block of the document holds and no earlier block was given.
class DerivedIds {
 public:
  DerivedIds(const doc::Value& document, std::string_view page_id);
  // The id the node takes in place of its own; null when it keeps its own.
  const std::string* of(const doc::Value& node) const;

 private:
  std::unordered_map<const doc::Value*, std::string> ids_;
};

// Node types whose nodes carry a `blockId`.
bool is_id_bearing(std::string_view type);

}  // namespace velbrin::export_
