#include "commands/document_walk.h"

#include <vector>

#include "json/parse.h"
#include "text/white_space.h"

namespace velbrin::commands {
namespace {

const nlohmann::json* member(const nlohmann::json& v, const char* key, nlohmann::json::value_t kind) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || it->type() != kind) return nullptr;
  return &*it;
}
const nlohmann::json* attrs_of(const nlohmann::json& v) { return member(v, "attrs", nlohmann::json::value_t::object); }
bool type_is(const nlohmann::json& v, std::string_view t) {
  auto p = member(v, "type", nlohmann::json::value_t::string);
  return p && p->get_ref<const std::string&>() == t;
}

// Visits the tree in document order (pre-order) without recursion. `visit(node)` is called for each
// object node and answers whether to go on into its "content". With `arrays_are_lists`, an array
// met anywhere (the root, or an element of a content list) is walked through as a list of nodes;
// without it, arrays other than content lists are ignored. `visit` may answer Stop to end the walk.
enum class Next { Descend, Skip, Stop };

template <class Json, class Visit>
void walk_tree(Json& root, bool arrays_are_lists, Visit&& visit) {
  std::vector<Json*> stack{&root};
  auto push_reversed = [&stack](Json& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back(&*it);
  };
  while (!stack.empty()) {
    Json& v = *stack.back();
    stack.pop_back();
    if (v.is_array()) {
      if (arrays_are_lists) push_reversed(v);
      continue;
    }
    if (!v.is_object()) continue;
    const Next next = visit(v);
    if (next == Next::Stop) return;
    if (next == Next::Skip) continue;
    auto c = v.find("content");
    if (c != v.end() && c->is_array()) push_reversed(*c);
  }
}

}  // namespace

Result<nlohmann::json> parse_document(std::string_view text) {
  if (document_too_deep(text)) return fail(std::string(kDocumentTooDeep));
  return json::parse_strict(text);
}

void collect_text_values(const nlohmann::json& value, std::vector<std::string>& out) {
  walk_tree(value, true, [&](const nlohmann::json& v) {
    if (auto t = member(v, "text", nlohmann::json::value_t::string)) out.push_back(t->get<std::string>());
    return Next::Descend;
  });
}

bool doc_has_media(const nlohmann::json& value) {
  bool found = false;
  walk_tree(value, true, [&](const nlohmann::json& v) {
    found = type_is(v, "localImage") || type_is(v, "attachment");
    return found ? Next::Stop : Next::Descend;
  });
  return found;
}

namespace {

// A paragraph holding nothing but white-space text and line breaks. Entries of its content that
// are not objects are no nodes and count for nothing; an object of any other kind (an image, a
// file, a reference, a node without a type) is writing.
bool is_empty_paragraph(const nlohmann::json& node) {
  if (!type_is(node, "paragraph")) return false;
  const auto* content = member(node, "content", nlohmann::json::value_t::array);
  if (!content) return true;
  for (const auto& c : *content) {
    if (!c.is_object() || type_is(c, "hardBreak")) continue;
    if (!type_is(c, "text")) return false;
    const auto* t = member(c, "text", nlohmann::json::value_t::string);
    if (t && !text::is_blank(t->get_ref<const std::string&>())) return false;
  }
  return true;
}

}  // namespace

bool content_is_empty(const std::optional<std::string>& content_json) {
  if (!content_json) return true;
  if (text::is_blank(*content_json)) return true;
  if (document_too_deep(*content_json)) return false;
  auto doc = json::parse_strict(*content_json);
  if (!doc) return true;
  const auto* type = member(*doc, "type", nlohmann::json::value_t::string);
  if (!type) {
    // JSON that is no node at all (a list, an object without a type): the editor shows it as an
    // empty page, but a page is never removed for holding text or media it cannot read.
    std::vector<std::string> texts;
    collect_text_values(*doc, texts);
    for (const auto& t : texts) {
      if (!text::is_blank(t)) return false;
    }
    return !doc_has_media(*doc);
  }
  // A lone node stored in place of a document is read as a document holding it.
  if (type->get_ref<const std::string&>() != "doc") return is_empty_paragraph(*doc);
  const auto* blocks = member(*doc, "content", nlohmann::json::value_t::array);
  if (!blocks) return true;
  for (const auto& b : *blocks) {
    if (b.is_object() && !is_empty_paragraph(b)) return false;
  }
  return true;
}

bool node_has_text(const nlohmann::json& node) {
  bool found = false;
  walk_tree(node, false, [&](const nlohmann::json& v) {
    auto t = member(v, "text", nlohmann::json::value_t::string);
    found = t && !text::is_blank(t->get_ref<const std::string&>());
    return found ? Next::Stop : Next::Descend;
  });
  return found;
}

bool content_has_day_marker(const nlohmann::json& nodes, std::string_view date) {
  if (!nodes.is_array()) return false;
  for (const auto& n : nodes) {
    if (!type_is(n, "dayMarker")) continue;
    auto a = attrs_of(n);
    if (!a) continue;
    auto d = member(*a, "date", nlohmann::json::value_t::string);
    if (d && d->get_ref<const std::string&>() == date) return true;
  }
  return false;
}

std::vector<std::size_t> day_marker_indices(const nlohmann::json& nodes) {
  std::vector<std::size_t> out;
  if (!nodes.is_array()) return out;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (type_is(nodes[i], "dayMarker")) out.push_back(i);
  return out;
}

void collect_page_ref_targets(const nlohmann::json& node, std::set<std::string>& out) {
  walk_tree(node, false, [&](const nlohmann::json& v) {
    if (type_is(v, "pageRef")) {
      if (auto a = attrs_of(v)) {
        auto t = member(*a, "targetId", nlohmann::json::value_t::string);
        if (t && !t->get_ref<const std::string&>().empty()) out.insert(t->get<std::string>());
      }
    }
    return Next::Descend;
  });
}

void strip_block_ids(nlohmann::json& node) {
  walk_tree(node, false, [](nlohmann::json& v) {
    if (auto a = v.find("attrs"); a != v.end() && a->is_object()) a->erase("blockId");
    return Next::Descend;
  });
}

void collect_pin_ref_ids(const nlohmann::json& node, std::set<std::string>& out) {
  walk_tree(node, false, [&](const nlohmann::json& v) {
    if (type_is(v, "pinRef")) {
      if (auto a = attrs_of(v)) {
        auto p = member(*a, "pinId", nlohmann::json::value_t::string);
        if (p && !p->get_ref<const std::string&>().empty()) out.insert(p->get<std::string>());
      }
    }
    return Next::Descend;
  });
}

void collect_pinned_nodes(const nlohmann::json& node, PinnedNodes& out) {
  walk_tree(node, false, [&](const nlohmann::json& v) {
    if (type_is(v, "pinRef")) return Next::Descend;
    auto a = attrs_of(v);
    auto p = a ? member(*a, "pinId", nlohmann::json::value_t::string) : nullptr;
    if (!p) return Next::Descend;
    const auto& id = p->get_ref<const std::string&>();
    auto [it, fresh] = out.by_id.try_emplace(id);
    if (fresh) out.order.push_back(id);
    it->second.push_back(&v);
    return Next::Skip;  // a pinned block's own content is not searched
  });
}

void strip_pin_ids(nlohmann::json& node) {
  walk_tree(node, false, [](nlohmann::json& v) {
    if (!type_is(v, "pinRef")) {
      if (auto a = v.find("attrs"); a != v.end() && a->is_object()) a->erase("pinId");
    }
    return Next::Descend;
  });
}

}  // namespace velbrin::commands
