#include "export/stored_document.h"

#include <array>

#include "search/plain_text.h"

namespace velbrin::export_ {
namespace {

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// `node.type` when it is a string, else the empty text (which no rule matches).
std::string_view type_of(const Json& node) {
  const Json* t = member(node, "type");
  return t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

// `node.attrs?.[key]`: absent when attrs is not an object.
const Json* attr(const Json& node, const char* key) {
  const Json* a = member(node, "attrs");
  return a ? member(*a, key) : nullptr;
}

bool nullish(const Json* v) { return !v || v->is_null(); }

// Whether any string below the value holds something other than white space.
bool holds_text(const Json& root) {
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json& v = *stack.back();
    stack.pop_back();
    if (v.is_string()) {
      if (!js::trim(v.get_ref<const std::string&>()).empty()) return true;
    } else if (v.is_structured()) {
      for (const auto& e : v) stack.push_back(&e);
    }
  }
  return false;
}

bool is_legacy_list(std::string_view t) { return t == "bulletList" || t == "orderedList" || t == "taskList"; }

Json* content_array(Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("content");
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

// Lists: children first, then the node itself.
void convert_lists(Json& n) {
  if (Json* content = content_array(n)) {
    for (auto& c : *content)
      if (c.is_object()) convert_lists(c);
  }
  const std::string_view t = type_of(n);
  if (is_legacy_list(t)) {
    Json rest = Json::object();
    if (const Json* a = member(n, "attrs"); a && a->is_object()) {
      for (const auto& [k, v] : a->items())
        if (k != "itemTypeName" && k != "start") rest[k] = v;
    }
    n["type"] = "list";
    if (!rest.empty()) {
      n["attrs"] = std::move(rest);
    } else {
      n.erase("attrs");
    }
  } else if (t == "taskItem") {
    Json attrs = Json::object();
    if (const Json* a = member(n, "attrs"); a && a->is_object()) attrs = *a;
    const Json* checked = member(attrs, "checked");
    const bool on = checked && checked->is_boolean() && checked->get<bool>();
    attrs["marker"] = "task";
    attrs["checked"] = on;
    n["type"] = "listItem";
    n["attrs"] = std::move(attrs);
  } else if (t == "listItem" && nullish(attr(n, "marker"))) {
    Json attrs = Json::object();
    attrs["marker"] = "bullet";
    attrs["checked"] = false;
    if (const Json* a = member(n, "attrs"); a && a->is_object()) {
      for (const auto& [k, v] : a->items()) attrs[k] = v;
    }
    if (attrs["marker"].is_null()) attrs["marker"] = "bullet";
    n["attrs"] = std::move(attrs);
  }
}

void rename_algorithm(Json& n) {
  if (type_of(n) == "algorithmBlock") n["type"] = "recipeBlock";
  if (Json* content = content_array(n)) {
    for (auto& c : *content)
      if (c.is_object()) rename_algorithm(c);
  }
}

// The paragraph with `prefix` cut from its first text; a missing paragraph becomes an empty one.
Json strip_prefix(const Json* p, std::string_view prefix) {
  if (!js::truthy(p)) return Json{{"type", "paragraph"}};
  Json para = *p;
  Json* content = content_array(para);
  if (!content || content->empty()) return para;
  const Json& first = content->front();
  const Json* text = member(first, "text");
  if (type_of(first) != "text" || !text || !text->is_string()) return para;
  const std::string& s = text->get_ref<const std::string&>();
  if (!s.starts_with(prefix)) return para;
  std::string rest = s.substr(prefix.size());
  Json kept = Json::array();
  if (!rest.empty()) {
    Json head = first;
    head["text"] = std::move(rest);
    kept.push_back(std::move(head));
  }
  for (std::size_t i = 1; i < content->size(); ++i) kept.push_back(std::move((*content)[i]));
  if (!kept.empty()) {
    *content = std::move(kept);
  } else {
    para.erase("content");
  }
  return para;
}

Json strip_pair(Json pair) {
  Json parts = Json::array();
  if (const Json* c = member(pair, "content"); c && c->is_array()) parts = *c;
  Json content = Json::array();
  content.push_back(strip_prefix(parts.size() > 0 ? &parts[0] : nullptr, "Q: "));
  content.push_back(strip_prefix(parts.size() > 1 ? &parts[1] : nullptr, "A: "));
  for (std::size_t i = 2; i < parts.size(); ++i) content.push_back(std::move(parts[i]));
  pair["content"] = std::move(content);
  return pair;
}

// Question blocks, innermost first.
void regroup_qa(Json& n) {
  Json* content = content_array(n);
  if (!content) return;
  for (auto& c : *content)
    if (c.is_object()) regroup_qa(c);
  if (type_of(n) != "qaBlock") return;
  bool all_pairs = true;
  for (const auto& c : *content) all_pairs = all_pairs && type_of(c) == "qaPair";
  if (all_pairs) {
    for (auto& c : *content) c = strip_pair(std::move(c));
    return;
  }
  Json out = Json::array();
  std::optional<Json> pending;
  auto close_pending = [&] {
    if (pending) out.push_back(strip_pair(Json{{"type", "qaPair"}, {"content", Json::array({std::move(*pending), Json{{"type", "paragraph"}}})}}));
    pending.reset();
  };
  for (auto& c : *content) {
    const std::string_view t = type_of(c);
    if (t == "qaPair") {
      close_pending();
      out.push_back(strip_pair(std::move(c)));
    } else if (t == "paragraph") {
      if (pending) {
        out.push_back(strip_pair(Json{{"type", "qaPair"}, {"content", Json::array({std::move(*pending), std::move(c)})}}));
        pending.reset();
      } else {
        pending = std::move(c);
      }
    } else {
      close_pending();
      out.push_back(std::move(c));
    }
  }
  close_pending();
  *content = std::move(out);
}

// The running halves of cyrb53 over UTF-16 code units.
struct Cyrb53 {
  std::uint32_t h1 = 0xdeadbeefu, h2 = 0x41c6ce57u;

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
      if (cp >= 0x10000) {
        unit(0xd800 + ((cp - 0x10000) >> 10));
        unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        unit(cp);
      }
    }
  }
  std::uint64_t finish() const {
    std::uint32_t a = (h1 ^ (h1 >> 16)) * 0x85ebca6bu;
    a ^= (h2 ^ (h2 >> 13)) * 0xc2b2ae35u;
    std::uint32_t b = (h2 ^ (h2 >> 16)) * 0x85ebca6bu;
    b ^= (a ^ (a >> 13)) * 0xc2b2ae35u;
    return (static_cast<std::uint64_t>(b & 0x1fffffu) << 32) | a;
  }
};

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

std::string path_text(const std::vector<std::size_t>& path, unsigned n) {
  std::string s;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) s.push_back('.');
    s += std::to_string(path[i]);
  }
  if (n > 0) s += "#" + std::to_string(n);
  return s;
}

const std::string* own_id(const Json& node) {
  const Json* id = attr(node, "blockId");
  return id && id->is_string() && !id->get_ref<const std::string&>().empty() ? &id->get_ref<const std::string&>() : nullptr;
}

template <class Visit>
void walk_blocks(const Json& doc, std::vector<std::size_t>& path, Visit&& visit) {
  const Json* content = member(doc, "content");
  if (!content || !content->is_array()) return;
  for (std::size_t i = 0; i < content->size(); ++i) {
    const Json& n = (*content)[i];
    if (!n.is_object()) continue;
    path.push_back(i);
    visit(n);
    walk_blocks(n, path, visit);
    path.pop_back();
  }
}

}  // namespace

bool is_id_bearing(std::string_view t) {
  static constexpr std::array<std::string_view, 11> kTypes = {"paragraph", "heading", "list", "blockquote",
                                                              "qaBlock", "table", "codeBlock", "recipeBlock",
                                                              "decisionBlock", "chart", "attachment"};
  for (auto k : kTypes)
    if (k == t) return true;
  return false;
}

StoredDocument read_stored_document(std::string_view text) {
  StoredDocument out;
  if (js::trim(text).empty()) return out;
  if (search::json_nesting_exceeds(text, search::kMaxDocumentDepth)) {
    out.kind = StoredDocument::Unreadable;
    return out;
  }
  Json v;
  try {
    v = Json::parse(text, nullptr, false);
  } catch (const std::exception&) {
    v = Json(Json::value_t::discarded);
  }
  if (v.is_discarded()) {
    out.kind = StoredDocument::Unreadable;
    return out;
  }
  const Json* type = member(v, "type");
  if (type && type->is_string()) {
    out.kind = StoredDocument::Document;
    if (type->get_ref<const std::string&>() == "doc") {
      out.doc = std::move(v);
    } else {
      out.doc = Json{{"type", "doc"}, {"content", Json::array({std::move(v)})}};
    }
    return out;
  }
  if (holds_text(v)) out.kind = StoredDocument::Unreadable;
  return out;
}

StoredDocument read_stored_document(const std::optional<std::string>& content_json) {
  return content_json ? read_stored_document(std::string_view(*content_json)) : StoredDocument{};
}

void normalise_legacy_nodes(Json& doc) {
  if (!doc.is_object()) return;
  convert_lists(doc);
  rename_algorithm(doc);
  regroup_qa(doc);
}

std::uint64_t cyrb53(std::string_view text) {
  Cyrb53 h;
  h.mix(text);
  return h.finish();
}

std::string derived_block_id(std::string_view page_id, const std::vector<std::size_t>& path, unsigned n) {
  Cyrb53 h;
  h.mix(page_id);
  h.mix(":");
  h.mix(path_text(path, n));
  return "d" + base36(h.finish());
}

DerivedIds::DerivedIds(const Json& doc, std::string_view page_id) {
  std::unordered_set<std::string> used;
  std::vector<std::size_t> path;
  walk_blocks(doc, path, [&](const Json& n) {
    if (!is_id_bearing(type_of(n))) return;
    if (const std::string* id = own_id(n)) used.insert(*id);
  });
  // The hash runs over the page id's part once; each candidate continues from there.
  Cyrb53 prefix;
  prefix.mix(page_id);
  prefix.mix(":");
  std::unordered_set<std::string> kept;
  walk_blocks(doc, path, [&](const Json& n) {
    if (!is_id_bearing(type_of(n))) return;
    const std::string* id = own_id(n);
    if (id && kept.insert(*id).second) return;
    std::string fresh;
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

const std::string* DerivedIds::of(const Json& node) const {
  auto it = ids_.find(&node);
  return it == ids_.end() ? nullptr : &it->second;
}

}  // namespace velbrin::export_
