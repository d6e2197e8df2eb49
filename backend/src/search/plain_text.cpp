/*
 * Gathers a document's text as views into the parsed JSON, then joins them into one string of
 * exactly the needed size. page_text runs the whole path from stored JSON: nesting check, parse,
 * walk, join, with a failure at any stage giving the empty string. The views borrow from the
 * document, so it must outlive the join.
 */
#include "search/plain_text.h"

#include <vector>

#include "json/parse.h"
#include "text/white_space.h"

namespace velbrin::search {
namespace {

// Pre-order, in document order, with an explicit stack: the walk never recurses.
void walk(const nlohmann::json& root, std::vector<std::string_view>& pieces) {
  std::vector<const nlohmann::json*> stack{&root};
  auto push_reversed = [&stack](const nlohmann::json& list) {
    // Pushed last to first so the first child is popped next, which keeps document order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back(&*it);
  };
  while (!stack.empty()) {
    const nlohmann::json& v = *stack.back();
    stack.pop_back();
    if (v.is_array()) {
      push_reversed(v);
      continue;
    }
    if (!v.is_object()) continue;
    // An empty string still counts as a piece, so "a", "", "b" joins to "a\n\nb".
    if (auto t = v.find("text"); t != v.end() && t->is_string()) pieces.push_back(t->get_ref<const std::string&>());
    if (auto a = v.find("attrs"); a != v.end() && a->is_object()) {
      for (const char* key : {"blockTitle", "filename", "alt"}) {
        auto f = a->find(key);
        if (f == a->end() || !f->is_string()) continue;
        std::string_view trimmed = text::trim(f->get_ref<const std::string&>());
        if (!trimmed.empty()) pieces.push_back(trimmed);
      }
    }
    if (auto c = v.find("content"); c != v.end() && c->is_array()) push_reversed(*c);
  }
}

}  // namespace

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // With limit 2, "[[[" returns true at the third bracket.
      if (++depth > limit) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> extract_plain_text(const nlohmann::json& doc) {
  std::vector<std::string_view> pieces;
  walk(doc, pieces);
  if (pieces.empty()) return std::nullopt;
  // One separator between pieces: "Hello" and "World" need 1 + 5 + 5 = 11 bytes. The empty case
  // has returned, so this cannot wrap.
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
  // Must precede the parse, which would already build the deeply nested document.
  if (json_nesting_exceeds(content_json, kMaxDocumentDepth)) return {};
  auto doc = json::parse_strict(content_json);
  if (!doc) return {};
  return extract_plain_text(*doc).value_or(std::string());
}

std::string page_text(const std::optional<std::string>& content_json) {
  return content_json ? page_text(std::string_view(*content_json)) : std::string();
}

}  // namespace velbrin::search
