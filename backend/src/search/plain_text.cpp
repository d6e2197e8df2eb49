#include "search/plain_text.h"

#include <vector>

#include "json/parse.h"
#include "text/white_space.h"

namespace velbrin::search {
namespace {

void walk(const nlohmann::json& v, std::vector<std::string_view>& pieces) {
  if (v.is_array()) {
    for (const auto& e : v) walk(e, pieces);
    return;
  }
  if (!v.is_object()) return;
  if (auto t = v.find("text"); t != v.end() && t->is_string()) pieces.push_back(t->get_ref<const std::string&>());
  if (auto a = v.find("attrs"); a != v.end() && a->is_object()) {
    for (const char* key : {"blockTitle", "filename", "alt"}) {
      auto f = a->find(key);
      if (f == a->end() || !f->is_string()) continue;
      std::string_view trimmed = text::trim(f->get_ref<const std::string&>());
      if (!trimmed.empty()) pieces.push_back(trimmed);
    }
  }
  if (auto c = v.find("content"); c != v.end() && c->is_array()) {
    for (const auto& e : *c) walk(e, pieces);
  }
}

}  // namespace

std::optional<std::string> extract_plain_text(const nlohmann::json& doc) {
  std::vector<std::string_view> pieces;
  walk(doc, pieces);
  if (pieces.empty()) return std::nullopt;
  std::size_t size = pieces.size() - 1;
  for (const auto& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(pieces[i]);
  }
  return out;
}

std::optional<std::string> extract_plain_text_owned(nlohmann::json doc) { return extract_plain_text(doc); }

std::string page_text(std::string_view content_json) {
  auto doc = json::parse_strict(content_json);
  if (!doc) return {};
  return extract_plain_text(*doc).value_or(std::string());
}

std::string page_text(const std::optional<std::string>& content_json) {
  return content_json ? page_text(std::string_view(*content_json)) : std::string();
}

}  // namespace velbrin::search
