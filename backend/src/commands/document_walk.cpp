#include "commands/document_walk.h"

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
const nlohmann::json* content_of(const nlohmann::json& v) { return member(v, "content", nlohmann::json::value_t::array); }
const nlohmann::json* attrs_of(const nlohmann::json& v) { return member(v, "attrs", nlohmann::json::value_t::object); }
bool type_is(const nlohmann::json& v, std::string_view t) {
  auto p = member(v, "type", nlohmann::json::value_t::string);
  return p && p->get_ref<const std::string&>() == t;
}

}  // namespace

void collect_text_values(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_text_values(e, out);
    return;
  }
  if (!value.is_object()) return;
  if (auto t = member(value, "text", nlohmann::json::value_t::string)) out.push_back(t->get<std::string>());
  if (auto c = content_of(value)) {
    for (const auto& e : *c) collect_text_values(e, out);
  }
}

bool doc_has_media(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& e : value)
      if (doc_has_media(e)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  if (type_is(value, "localImage") || type_is(value, "attachment")) return true;
  if (auto c = content_of(value)) {
    for (const auto& e : *c)
      if (doc_has_media(e)) return true;
  }
  return false;
}

bool content_is_empty(const std::optional<std::string>& content_json) {
  if (!content_json) return true;
  if (text::is_blank(*content_json)) return true;
  auto doc = json::parse_strict(*content_json);
  if (!doc) return true;
  std::vector<std::string> texts;
  collect_text_values(*doc, texts);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += texts[i];
  }
  if (!text::is_blank(joined)) return false;
  return !doc_has_media(*doc);
}

bool node_has_text(const nlohmann::json& node) {
  if (auto t = member(node, "text", nlohmann::json::value_t::string)) {
    if (!text::is_blank(t->get_ref<const std::string&>())) return true;
  }
  if (auto c = content_of(node)) {
    for (const auto& e : *c)
      if (node_has_text(e)) return true;
  }
  return false;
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
  if (!node.is_object()) return;
  if (type_is(node, "pageRef")) {
    if (auto a = attrs_of(node)) {
      auto t = member(*a, "targetId", nlohmann::json::value_t::string);
      if (t && !t->get_ref<const std::string&>().empty()) out.insert(t->get<std::string>());
    }
  }
  if (auto c = content_of(node)) {
    for (const auto& e : *c) collect_page_ref_targets(e, out);
  }
}

void strip_block_ids(nlohmann::json& node) {
  if (!node.is_object()) return;
  if (auto a = node.find("attrs"); a != node.end() && a->is_object()) a->erase("blockId");
  if (auto c = node.find("content"); c != node.end() && c->is_array()) {
    for (auto& e : *c) strip_block_ids(e);
  }
}

void collect_pin_ref_ids(const nlohmann::json& node, std::set<std::string>& out) {
  if (!node.is_object()) return;
  if (type_is(node, "pinRef")) {
    if (auto a = attrs_of(node)) {
      auto p = member(*a, "pinId", nlohmann::json::value_t::string);
      if (p && !p->get_ref<const std::string&>().empty()) out.insert(p->get<std::string>());
    }
  }
  if (auto c = content_of(node)) {
    for (const auto& e : *c) collect_pin_ref_ids(e, out);
  }
}

void collect_pinned_nodes(const nlohmann::json& node, PinnedNodes& out) {
  if (!node.is_object()) return;
  if (!type_is(node, "pinRef")) {
    if (auto a = attrs_of(node)) {
      if (auto p = member(*a, "pinId", nlohmann::json::value_t::string)) {
        const auto& id = p->get_ref<const std::string&>();
        auto [it, fresh] = out.by_id.try_emplace(id);
        if (fresh) out.order.push_back(id);
        it->second.push_back(node);
        return;
      }
    }
  }
  if (auto c = content_of(node)) {
    for (const auto& e : *c) collect_pinned_nodes(e, out);
  }
}

void strip_pin_ids(nlohmann::json& node) {
  if (!node.is_object()) return;
  if (!type_is(node, "pinRef")) {
    if (auto a = node.find("attrs"); a != node.end() && a->is_object()) a->erase("pinId");
  }
  if (auto c = node.find("content"); c != node.end() && c->is_array()) {
    for (auto& e : *c) strip_pin_ids(e);
  }
}

}  // namespace velbrin::commands
