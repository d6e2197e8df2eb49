/*
 * Turns a page's stored JSON into a document tree, rewrites its legacy nodes and works out ids for
 * blocks that lack a unique one. Reading clears the caller's tree and parses into it; normalising
 * then runs three passes, each fed the result of the one before, and puts changed nodes into the
 * same tree. The ids come last, from two walks over the finished document, and are keyed by node
 * address. The tree must therefore outlive the documents and ids drawn from it, and lookups must
 * use the very nodes that were walked.
 */
#include "export/stored_document.h"

#include <array>
#include <optional>
#include <string>
#include <unordered_set>

#include "export/js_values.h"

namespace velbrin::export_ {
namespace {

using doc::Member;
using doc::Value;

const Value* member(const Value& v, std::string_view key) { return v.find(key); }

// `node.type` when it is a string, else the empty text (which no rule matches).
std::string_view type_of(const Value& node) {
  const Value* t = node.find("type");
  return t && t->is_string() ? t->string() : std::string_view();
}

// `node.attrs?.[key]`: absent when attrs is not an object.
const Value* attr(const Value& node, std::string_view key) {
  const Value* a = node.find("attrs");
  return a ? a->find(key) : nullptr;
}

// A member that is absent and one stored as null count alike.
bool nullish(const Value* v) { return !v || v->is_null(); }

const Value* content_array(const Value& node) {
  const Value* c = node.find("content");
  return c && c->is_array() ? c : nullptr;
}

// Whether any string below the value holds something other than white space.
bool holds_text(const Value& root) {
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack. Member
  // keys are not looked at, just their values.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value& v = *stack.back();
    stack.pop_back();
    if (v.is_string()) {
      if (!js::trim(v.string()).empty()) return true;
    } else if (v.is_array()) {
      for (const Value& e : v.array()) stack.push_back(&e);
    } else if (v.is_object()) {
      for (const Member& m : v.object()) stack.push_back(&m.value);
    }
  }
  return false;
}

bool is_legacy_list(std::string_view t) { return t == "bulletList" || t == "orderedList" || t == "taskList"; }

// An object's members being changed: a member set takes the place of one of the same key, or
// comes last; a member erased goes. The result is made in the tree.
class Edit {
 public:
  explicit Edit(const Value& object) {
    for (const Member& m : object.object()) members_.push_back(m);
  }
  // A replaced member keeps its position, so editing does not reorder the object's other members.
  Edit& set(std::string_view key, Value v) {
    for (Member& m : members_) {
      if (m.key == key) {
        m.value = v;
        return *this;
      }
    }
    members_.push_back(Member{key, v});
    return *this;
  }
  Edit& erase(std::string_view key) {
    std::erase_if(members_, [&](const Member& m) { return m.key == key; });
    return *this;
  }
  bool empty() const { return members_.empty(); }
  Value make(doc::Tree& tree) const { return tree.object(members_); }

 private:
  std::vector<Member> members_;
};

Value string_value(std::string_view s) { return Value::of_string(s); }

Value empty_paragraph(doc::Tree& tree) { return Edit(Value{}).set("type", string_value("paragraph")).make(tree); }

// Each pass answers whether the node changed, and then its converted form in `out`; an unchanged
// node is not copied.
template <class Pass>
bool children_changed(const Value& n, Value& out, doc::Tree& tree, Pass&& pass) {
  // A node without a content array has no children to convert and reports no change. Entries that
  // are not objects are passed over but keep their place in the array.
  const Value* content = content_array(n);
  if (!content) return false;
  std::vector<Value> kids;
  bool changed = false;
  const auto items = content->array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Value converted;
    if (items[i].is_object() && pass(items[i], converted)) {
      // The children are copied at the first change; those before it were unchanged, so the copy
      // is right for them too, and later changes overwrite their own slot.
      if (!changed) kids.assign(items.begin(), items.end());
      changed = true;
      kids[i] = converted;
    }
  }
  if (!changed) return false;
  out = Edit(n).set("content", tree.array(kids)).make(tree);
  return true;
}

// Children are converted before the node itself, so a list nested in an item is already in its new
// form when the item is rebuilt. For example, an orderedList whose attrs hold just "start": 3
// becomes a list without attrs, since that member is dropped and nothing else remains.
bool convert_lists(const Value& n, Value& out, doc::Tree& tree) {
  Value cur = n;
  bool changed = children_changed(n, cur, tree, [&](const Value& c, Value& o) { return convert_lists(c, o, tree); });
  const std::string_view t = type_of(cur);
  if (is_legacy_list(t)) {
    Edit rest(Value{});
    if (const Value* a = member(cur, "attrs"); a && a->is_object()) {
      for (const Member& m : a->object())
        if (m.key != "itemTypeName" && m.key != "start") rest.set(m.key, m.value);
    }
    Edit e(cur);
    e.set("type", string_value("list"));
    if (!rest.empty()) {
      e.set("attrs", rest.make(tree));
    } else {
      e.erase("attrs");
    }
    cur = e.make(tree);
    changed = true;
  } else if (t == "taskItem") {
    const Value* a = member(cur, "attrs");
    Edit attrs(a && a->is_object() ? *a : Value{});
    // Nothing but a stored boolean true counts as checked; a missing value, a null or the string
    // "true" gives false.
    const Value* checked = a ? a->find("checked") : nullptr;
    attrs.set("marker", string_value("task")).set("checked", Value::of_bool(checked && checked->is_bool() && checked->boolean));
    cur = Edit(cur).set("type", string_value("listItem")).set("attrs", attrs.make(tree)).make(tree);
    changed = true;
  } else if (t == "listItem" && nullish(attr(cur, "marker"))) {
    Edit attrs(Value{});
    // The defaults go in first and the stored attributes over them, so a stored "checked" wins
    // over false. A marker stored as null also overwrites its default, which is why the marker is
    // tested again once the object is made.
    attrs.set("marker", string_value("bullet")).set("checked", Value::of_bool(false));
    if (const Value* a = member(cur, "attrs"); a && a->is_object()) {
      for (const Member& m : a->object()) attrs.set(m.key, m.value);
    }
    Value made = attrs.make(tree);
    if (made.find("marker")->is_null()) made = Edit(made).set("marker", string_value("bullet")).make(tree);
    cur = Edit(cur).set("attrs", made).make(tree);
    changed = true;
  }
  if (changed) out = cur;
  return changed;
}

bool rename_algorithm(const Value& n, Value& out, doc::Tree& tree) {
  Value cur = n;
  bool changed = children_changed(n, cur, tree, [&](const Value& c, Value& o) { return rename_algorithm(c, o, tree); });
  if (type_of(cur) == "algorithmBlock") {
    cur = Edit(cur).set("type", string_value("recipeBlock")).make(tree);
    changed = true;
  }
  if (changed) out = cur;
  return changed;
}

// The paragraph with `prefix` cut from its first text; a missing paragraph becomes an empty one.
Value strip_prefix(const Value* p, std::string_view prefix, doc::Tree& tree) {
  // A missing or null paragraph still yields a node, so the pair keeps its question and answer
  // places.
  if (!js::truthy(p)) return empty_paragraph(tree);
  const Value* content = p->is_object() ? content_array(*p) : nullptr;
  if (!content || content->size == 0) return *p;
  const Value& first = content->array()[0];
  const Value* text = first.is_object() ? first.find("text") : nullptr;
  // The prefix must open the very first child, and that child must be a text node; a prefix
  // further in is left alone, as is one of different case.
  if (type_of(first) != "text" || !text || !text->is_string() || !text->string().starts_with(prefix)) return *p;
  std::vector<Value> kept;
  const std::string_view rest = text->string().substr(prefix.size());
  // "Q: Why?" becomes "Why?" with the node's other members kept. A text of exactly "Q: " leaves
  // nothing, so its node is dropped, and if it was the sole child the paragraph loses its content
  // member too.
  if (!rest.empty()) kept.push_back(Edit(first).set("text", string_value(rest)).make(tree));
  for (std::size_t i = 1; i < content->size; ++i) kept.push_back(content->array()[i]);
  if (kept.empty()) return Edit(*p).erase("content").make(tree);
  return Edit(*p).set("content", tree.array(kept)).make(tree);
}

// The result has at least two children: the first is treated as the question, the second as the
// answer, and absent ones become empty paragraphs. Children from the third on are carried over as
// they are.
Value strip_pair(const Value& pair, doc::Tree& tree) {
  const Value* parts = content_array(pair);
  const auto items = parts ? parts->array() : std::span<const Value>();
  std::vector<Value> content;
  content.push_back(strip_prefix(items.size() > 0 ? &items[0] : nullptr, "Q: ", tree));
  content.push_back(strip_prefix(items.size() > 1 ? &items[1] : nullptr, "A: ", tree));
  for (std::size_t i = 2; i < items.size(); ++i) content.push_back(items[i]);
  return Edit(pair).set("content", tree.array(content)).make(tree);
}

Value pair_of(Value question, Value answer, doc::Tree& tree) {
  const Value parts[] = {question, answer};
  return strip_pair(Edit(Value{}).set("type", string_value("qaPair")).set("content", tree.array(parts)).make(tree), tree);
}

// Question blocks, innermost first.
bool regroup_qa(const Value& n, Value& out, doc::Tree& tree) {
  Value cur = n;
  const bool inner = children_changed(n, cur, tree, [&](const Value& c, Value& o) { return regroup_qa(c, o, tree); });
  const Value* content = content_array(cur);
  // Other nodes, and question blocks without a content array, pass on just what changed below
  // them.
  if (type_of(cur) != "qaBlock" || !content) {
    if (inner) out = cur;
    return inner;
  }
  const auto items = content->array();
  std::vector<Value> regrouped;
  bool all_pairs = true;
  for (const Value& c : items) all_pairs = all_pairs && type_of(c) == "qaPair";
  if (all_pairs) {
    for (const Value& c : items) regrouped.push_back(strip_pair(c, tree));
  } else {
    // Loose paragraphs are paired in order, with `pending` holding a question that still waits for
    // its answer. Paragraphs A, B, C give the pairs (A, B) and (C, empty); with a heading between
    // A and B, the result is (A, empty), the heading, (B, empty).
    std::optional<Value> pending;
    auto close_pending = [&] {
      if (pending) regrouped.push_back(pair_of(*pending, empty_paragraph(tree), tree));
      pending.reset();
    };
    for (const Value& c : items) {
      const std::string_view t = type_of(c);
      if (t == "qaPair") {
        close_pending();
        regrouped.push_back(strip_pair(c, tree));
      } else if (t == "paragraph") {
        if (pending) {
          regrouped.push_back(pair_of(*pending, c, tree));
          pending.reset();
        } else {
          pending = c;
        }
      } else {
        // The waiting question is closed before the other node is added, otherwise it would end up
        // behind a node it preceded.
        close_pending();
        regrouped.push_back(c);
      }
    }
    close_pending();
  }
  out = Edit(cur).set("content", tree.array(regrouped)).make(tree);
  return true;
}

// Whether the conversion has anything to do: a legacy type, a list item without a marker, a
// question block (whose pairs it rewrites), or content it cannot read as a list of nodes.
bool has_legacy_nodes(const Value& root) {
  // This check spares documents already in the current form the three passes. It may answer true
  // where the passes then change nothing, which costs time but not correctness.
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value& n = *stack.back();
    stack.pop_back();
    if (!n.is_object()) return true;
    const std::string_view t = type_of(n);
    if (is_legacy_list(t) || t == "taskItem" || t == "algorithmBlock" || t == "qaBlock") return true;
    if (t == "listItem" && nullish(attr(n, "marker"))) return true;
    const Value* content = n.find("content");
    if (nullish(content)) continue;
    if (!content->is_array()) return true;
    for (const Value& c : content->array()) stack.push_back(&c);
  }
  return false;
}

// The running halves of cyrb53 over UTF-16 code units.
struct Cyrb53 {
  std::uint32_t h1 = 0xdeadbeefu, h2 = 0x41c6ce57u;

  // Both products wrap modulo 2^32 by unsigned arithmetic, and the hash depends on that.
  void unit(std::uint32_t c) {
    h1 = (h1 ^ c) * 0x9e3779b1u;
    h2 = (h2 ^ c) * 0x5f356495u;
  }
  void mix(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {  // the usual case: ids and paths are ASCII
        unit(b);
        ++i;
        continue;
      }
      std::size_t n;
      const char32_t cp = js::decode_at(s, i, n);
      i += n;
      // Code points beyond 16 bits are fed as their surrogate pair, as JavaScript strings hold
      // them: U+1F600 goes in as 0xd83d and then 0xde00. Hashing the code point whole would give a
      // different id.
      if (cp >= 0x10000) {
        unit(0xd800 + ((cp - 0x10000) >> 10));
        unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        unit(cp);
      }
    }
  }
  // The second half mixes in the finished first one, so their order matters. The low 21 bits of b
  // above the 32 bits of a make 53 bits, which a JavaScript number holds exactly. The running
  // halves are left untouched.
  std::uint64_t finish() const {
    std::uint32_t a = (h1 ^ (h1 >> 16)) * 0x85ebca6bu;
    a ^= (h2 ^ (h2 >> 13)) * 0xc2b2ae35u;
    std::uint32_t b = (h2 ^ (h2 >> 16)) * 0x85ebca6bu;
    b ^= (a ^ (a >> 13)) * 0xc2b2ae35u;
    return (static_cast<std::uint64_t>(b & 0x1fffffu) << 32) | a;
  }
};

// Digits are filled in from the end of the buffer; 64 bits need at most 13 of them, so 16 places
// suffice. The loop runs at least once, so 0 gives "0", and 37 gives "11".
std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  std::size_t at = sizeof buf;
  do {
    buf[--at] = kDigits[v % 36];
    v /= 36;
  } while (v);
  return std::string(buf + at, sizeof buf - at);
}

// Path {2, 0, 1} gives "2.0.1" when n is 0 and "2.0.1#1" when n is 1.
std::string path_text(const std::vector<std::size_t>& path, unsigned n) {
  std::string s;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) s.push_back('.');
    s += std::to_string(path[i]);
  }
  if (n > 0) s += "#" + std::to_string(n);
  return s;
}

// The answer points into `scratch`, so it holds until the next call with the same string. An empty
// id counts as none.
const std::string* own_id(const Value& node, std::string& scratch) {
  const Value* id = attr(node, "blockId");
  if (!id || !id->is_string() || id->size == 0) return nullptr;
  scratch.assign(id->string());
  return &scratch;
}

template <class Visit>
void walk_blocks(const Value& document, std::vector<std::size_t>& path, Visit&& visit) {
  const Value* content = content_array(document);
  if (!content) return;
  const auto items = content->array();
  // Parents are visited before their children, and the root itself is not visited. The index
  // counts entries that are not objects as well, so a path states true array positions.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& n = items[i];
    if (!n.is_object()) continue;
    path.push_back(i);
    visit(n);
    walk_blocks(n, path, visit);
    path.pop_back();
  }
}

}  // namespace

// Legacy names such as "bulletList" and "algorithmBlock" are not among these, so a document must
// be normalised before its ids are derived, or those blocks get none.
bool is_id_bearing(std::string_view t) {
  static constexpr std::array<std::string_view, 11> kTypes = {"paragraph", "heading", "list", "blockquote",
                                                              "qaBlock", "table", "codeBlock", "recipeBlock",
                                                              "decisionBlock", "chart", "attachment"};
  for (auto k : kTypes)
    if (k == t) return true;
  return false;
}

StoredDocument read_stored_document(std::string_view text, doc::Tree& tree) {
  StoredDocument out;
  tree.clear();
  if (js::trim(text).empty()) return out;
  const Value* root = tree.parse(text);
  if (!root) {
    out.kind = StoredDocument::Unreadable;
    return out;
  }
  const Value* type = root->find("type");
  if (type && type->is_string()) {
    out.kind = StoredDocument::Document;
    if (type->string() == "doc") {
      out.doc = root;
    } else {
      // A root of another type becomes the single child of a new doc node. The node is built in
      // storage from the tree, because `out.doc` is a pointer that has to stay valid after this
      // function returns.
      Value* wrapped = tree.values(1);
      new (wrapped) Value(Edit(Value{}).set("type", string_value("doc")).set("content", tree.array(std::span<const Value>(root, 1))).make(tree));
      out.doc = wrapped;
    }
    return out;
  }
  // JSON without a string type at its root is reported as unreadable when it holds some writing;
  // {"a": " "} or a bare number keeps the result's initial kind, as blank text does.
  if (holds_text(*root)) out.kind = StoredDocument::Unreadable;
  return out;
}

// The answer is either the argument itself or a node in `tree`, so the caller must keep both alive
// while using it.
const Value& normalise_legacy_nodes(const Value& document, doc::Tree& tree) {
  if (!document.is_object() || !has_legacy_nodes(document)) return document;
  Value cur = document, next;
  if (convert_lists(cur, next, tree)) cur = next;
  if (rename_algorithm(cur, next, tree)) cur = next;
  if (regroup_qa(cur, next, tree)) cur = next;
  Value* made = tree.values(1);
  new (made) Value(cur);
  return *made;
}

std::uint64_t cyrb53(std::string_view text) {
  Cyrb53 h;
  h.mix(text);
  return h.finish();
}

// Page "p1" and path {2, 0} hash the text "p1:2.0", or "p1:2.0#1" when n is 1. Changing this text
// or the hash changes the derived ids of existing pages.
std::string derived_block_id(std::string_view page_id, const std::vector<std::size_t>& path, unsigned n) {
  Cyrb53 h;
  h.mix(page_id);
  h.mix(":");
  h.mix(path_text(path, n));
  return "d" + base36(h.finish());
}

DerivedIds::DerivedIds(const Value& document, std::string_view page_id) {
  std::unordered_set<std::string> used;
  std::vector<std::size_t> path;
  std::string scratch;
  // The first walk gathers all stored ids before any is derived, so a new id cannot collide with
  // one stored further down the document.
  walk_blocks(document, path, [&](const Value& n) {
    if (!is_id_bearing(type_of(n))) return;
    if (const std::string* id = own_id(n, scratch)) used.insert(*id);
  });
  // The hash runs over the page id's part once; each candidate continues from there.
  Cyrb53 prefix;
  prefix.mix(page_id);
  prefix.mix(":");
  std::unordered_set<std::string> kept;
  walk_blocks(document, path, [&](const Value& n) {
    if (!is_id_bearing(type_of(n))) return;
    const std::string* id = own_id(n, scratch);
    // The first block with a given id keeps it; a later block repeating that id gets a derived
    // one, like a block without an id.
    if (id && kept.insert(*id).second) return;
    std::string fresh;
    // Starts with the plain path and adds "#1", "#2" and so on while the candidate is in use.
    // Copying `prefix` gives the same hash as derived_block_id would for this page, path and
    // number.
    for (unsigned k = 0;; ++k) {
      Cyrb53 h = prefix;
      h.mix(path_text(path, k));
      fresh = "d" + base36(h.finish());
      if (!used.contains(fresh)) break;
    }
    used.insert(fresh);
    ids_.emplace(&n, std::move(fresh));
  });
}

// Null means that nothing was derived for this node: it keeps its own id, bears none by type, or
// is a copy at another address.
const std::string* DerivedIds::of(const Value& node) const {
  auto it = ids_.find(&node);
  return it == ids_.end() ? nullptr : &it->second;
}

}  // namespace velbrin::export_
