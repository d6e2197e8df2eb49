#include "export/markdown.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

#include "export/chart_text.h"

namespace velbrin::export_ {
namespace {

const Json* member(const Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Json* attr(const Json& node, const char* key) { return member(member(&node, "attrs"), key); }

std::string_view type_of(const Json& node) {
  const Json* t = member(&node, "type");
  return t && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

bool nullish(const Json* v) { return !v || v->is_null(); }

// The first of the two that is neither absent nor null.
const Json* either(const Json* a, const Json* b) { return nullish(a) ? b : a; }

// String(v ?? fallback).
std::string text_or(const Json* v, std::string_view fallback) {
  return nullish(v) ? std::string(fallback) : js::to_string(*v);
}

const std::string* string_of(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// A node's "content" when it is an array (anything else holds no nodes).
const Json* content_of(const Json& node) {
  const Json* c = member(&node, "content");
  return c && c->is_array() ? c : nullptr;
}

// ---- inline text -------------------------------------------------------------------------------

bool escaped(char c) {
  switch (c) {
    case '\\': case '`': case '*': case '_': case '{': case '}': case '[': case ']': case '<': case '>': case '~':
      return true;
    default:
      return false;
  }
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "&" that would start a character reference: "#"?, letters or digits, ";".
bool starts_reference(std::string_view s, std::size_t amp) {
  std::size_t i = amp + 1;
  if (i < s.size() && s[i] == '#') ++i;
  const std::size_t first = i;
  while (i < s.size() && is_alnum(s[i])) ++i;
  return i > first && i < s.size() && s[i] == ';';
}

// Text escaped so that nothing in it reads as markup.
void escape_text(std::string& out, std::string_view s) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped(c) || (c == '&' && starts_reference(s, i))) {
      out.append(s, plain, i - plain);
      out.push_back('\\');
      plain = i;
    }
  }
  out.append(s, plain, s.size() - plain);
}

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escape_text(out, s);
  return out;
}

bool is_line_marker(char c) { return c == '-' || c == '+' || c == '#' || c == '|' || c == '=' || (c >= '0' && c <= '9'); }

// A line whose start a reader would take as a list item, heading, quote, table row or rule gets
// a backslash in front of its marker (after any leading white space).
void escape_line_start(std::string& out, std::string_view line) {
  if (line.empty()) return;
  const auto c = static_cast<unsigned char>(line[0]);
  if (c < 128 && c != 32 && (c < 9 || c > 13) && !is_line_marker(static_cast<char>(c))) {
    out += line;
    return;
  }
  const std::string_view rest = js::trim_start(line);
  const std::size_t lead = line.size() - rest.size();
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '#' || rest[0] == '|' || rest[0] == '=')) {
    out.append(line, 0, lead);
    out.push_back('\\');
    out += rest;
    return;
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 9 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')')) {
    out.append(line, 0, lead + digits);
    out.push_back('\\');
    out.append(rest, digits);
    return;
  }
  out += line;
}

std::string code_span(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    longest = std::max(longest, j - i);
    i = j;
  }
  const std::string fence(longest + 1, '`');
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  if (!pad && text.size() >= 3 && text.front() == ' ' && text.back() == ' ') {
    for (std::size_t i = 1; i + 1 < text.size() && !pad; ++i) pad = text[i] != ' ';
  }
  const std::string_view space = pad ? " " : "";
  std::string out = fence;
  out += space;
  out += text;
  out += space;
  out += fence;
  return out;
}

// A link target that cannot end early: brackets and white space percent-encoded by their code.
std::string href_text(const Json* href) {
  const std::string s = text_or(href, "");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t c = js::decode_at(s, i, n);
    if (c == '(' || c == ')' || c == '<' || c == '>' || js::is_space(c)) {
      std::string hex;
      for (char32_t v = c; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
      while (hex.size() < 2) hex.insert(hex.begin(), '0');
      out.push_back('%');
      out += hex;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string file_name(const Json* path) {
  const std::string* s = string_of(path);
  if (!s) return "image";
  std::size_t end = s->size();
  while (end > 0) {
    const std::size_t slash = s->find_last_of("/\\", end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (start < end) return s->substr(start, end - start);
    if (slash == std::string::npos) break;
    end = slash;
  }
  return "image";
}

// The first `units` UTF-16 code units of the text (a character is never split).
std::string_view utf16_prefix(std::string_view s, std::size_t units) {
  std::size_t i = 0, taken = 0;
  while (i < s.size()) {
    std::size_t n;
    const char32_t c = js::decode_at(s, i, n);
    const std::size_t w = c >= 0x10000 ? 2 : 1;
    if (taken + w > units) break;
    taken += w;
    i += n;
  }
  return s.substr(0, i);
}

bool is_file_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

std::string export_image_name(const Json* blob_hash, const Json* filename) {
  const std::string* h = string_of(blob_hash);
  const std::string* f = string_of(filename);
  std::string out = h && !h->empty() ? std::string(utf16_prefix(*h, 8)) : std::string("blob");
  const std::string_view name = f && !f->empty() ? std::string_view(*f) : std::string_view("image");
  std::string cleaned;
  for (std::size_t i = 0; i < name.size();) {
    if (is_file_name_char(name[i])) {
      cleaned.push_back(name[i++]);
      continue;
    }
    while (i < name.size() && !is_file_name_char(name[i])) ++i;
    cleaned.push_back('-');
  }
  const std::size_t lead = cleaned.find_first_not_of("-.");
  cleaned.erase(0, lead == std::string::npos ? cleaned.size() : lead);
  const std::size_t last = cleaned.find_last_not_of('-');
  cleaned.erase(last == std::string::npos ? 0 : last + 1);
  out.push_back('-');
  out += cleaned.empty() ? "image" : cleaned;
  return out;
}

bool is_pin_ref_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  return true;
}

bool is_inline_type(std::string_view t) {
  return t == "text" || t == "hardBreak" || t == "pageRef" || t == "pinRef" || t == "localImage" || t == "attachment";
}

// ---- the writer --------------------------------------------------------------------------------

class Writer {
 public:
  Writer(const Json& doc, std::string_view page_id) : doc_(doc), page_id_(page_id) {}

  std::string body() {
    std::string text;
    if (const Json* content = content_of(doc_)) {
      for (const auto& c : *content) {
        std::string b = block(c, true);
        if (b.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += b;
      }
    }
    if (text.find("\n\n\n") != std::string::npos) text = collapse_newlines(text);
    text.resize(js::trim_end(text).size());
    text.push_back('\n');
    return text;
  }

 private:
  const Json& doc_;
  std::string_view page_id_;
  std::unique_ptr<DerivedIds> ids_;  // made when the first comment line needs an id

  static std::string collapse_newlines(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] != '\n') {
        out.push_back(s[i++]);
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && s[j] == '\n') ++j;
      out.append(std::min<std::size_t>(j - i, 2), '\n');
      i = j;
    }
    return out;
  }

  void inline_node(std::string& out, const Json& n) {
    if (!n.is_object()) return;
    const std::string_view type = type_of(n);
    if (type == "text") {
      const Json* marks = member(&n, "marks");
      const bool listed = marks && marks->is_array();
      bool is_code = false;
      if (listed) {
        for (const auto& m : *marks) is_code = is_code || type_of(m) == "code";
      }
      const Json* t = member(&n, "text");
      const std::string text = text_or(t, "");
      if (!listed || marks->empty()) {
        escape_text(out, text);
        return;
      }
      std::string s = is_code ? code_span(text) : escape_text(text);
      for (const auto& m : *marks) {
        const std::string_view mt = type_of(m);
        if (mt == "bold") {
          s = "**" + s + "**";
        } else if (mt == "italic") {
          s = "*" + s + "*";
        } else if (mt == "strike") {
          s = "~~" + s + "~~";
        } else if (mt == "underline") {
          s = "<u>" + s + "</u>";
        } else if (mt == "link") {
          s = "[" + s + "](" + href_text(attr(m, "href")) + ")";
        }
      }
      out += s;
    } else if (type == "hardBreak") {
      out += "  \n";
    } else if (type == "pageRef") {
      out += "[[";
      out += text_or(either(attr(n, "labelSnapshot"), attr(n, "targetId")), "?");
      out += "]]";
    } else if (type == "pinRef") {
      const Json* id = attr(n, "pinId");
      const std::string label = text_or(either(attr(n, "labelSnapshot"), id), "?");
      const std::string* pin = string_of(id);
      if (pin && is_pin_ref_id(*pin)) {
        out += "[[pin:" + *pin + "|" + label + "]]";
      } else {
        escape_text(out, label);
      }
    } else if (type == "localImage") {
      out += "![";
      escape_text(out, text_or(attr(n, "alt"), ""));
      out += "](../images/";
      out += js::encode_uri(file_name(either(attr(n, "localPath"), attr(n, "src"))));
      out += ")";
    } else if (type == "attachment") {
      const std::string* kind = string_of(attr(n, "kind"));
      if (!kind || *kind != "image") return;
      out += "![";
      escape_text(out, text_or(attr(n, "filename"), ""));
      out += "](../images/";
      out += js::encode_uri(export_image_name(attr(n, "blob_hash"), attr(n, "filename")));
      out += ")";
    } else if (content_of(n)) {
      // A node without an inline form: its inline content.
      inline_content(out, n);
    } else if (const std::string* t = string_of(member(&n, "text"))) {
      escape_text(out, *t);
    }
  }

  void inline_content(std::string& out, const Json& n) {
    if (const Json* content = content_of(n)) {
      for (const auto& c : *content) inline_node(out, c);
    }
  }

  std::string inline_of(const Json* n) {
    std::string out;
    if (n) inline_content(out, *n);
    return out;
  }

  std::string paragraph_text(const Json& n) {
    const std::string text = inline_of(&n);
    std::string out;
    out.reserve(text.size() + 4);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      escape_line_start(out, std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      out.push_back('\n');
      start = nl + 1;
    }
    return out;
  }

  static void text_of(std::string& out, const Json* n) {
    if (!n || !n->is_object()) return;
    if (type_of(*n) == "text") {
      out += text_or(member(n, "text"), "");
      return;
    }
    if (const Json* content = content_of(*n)) {
      for (const auto& c : *content) text_of(out, &c);
    }
  }

  static std::string text_of(const Json* n) {
    std::string out;
    text_of(out, n);
    return out;
  }

  static const char* kind_of(std::string_view type) {
    if (type == "decisionBlock") return "decision";
    if (type == "qaBlock") return "qa";
    if (type == "recipeBlock") return "recipe";
    if (type == "table") return "table";
    if (type == "chart") return "chart";
    if (type == "codeBlock") return "code";
    return nullptr;
  }

  static bool is_field(const std::string& v) {
    if (v.empty()) return false;
    for (char c : v)
      if (!is_alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
    return true;
  }

  // "<!-- velbrin block id=… kind=… state=… at=… -->" for a block that has a kind.
  std::string comment_line(const Json& n, std::string_view type) {
    const char* kind = kind_of(type);
    if (!kind) return {};
    const char* state = nullptr;
    if (type == "decisionBlock") {
      const std::string* s = string_of(attr(n, "blockState"));
      state = s && *s == "superseded" ? "superseded" : "standing";
    } else if (type == "qaBlock") {
      if (const Json* pairs = content_of(n)) {
        for (const auto& p : *pairs) {
          const Json* parts = p.is_object() ? content_of(p) : nullptr;
          const Json* q = parts && parts->size() > 0 ? &(*parts)[0] : nullptr;
          const Json* a = parts && parts->size() > 1 ? &(*parts)[1] : nullptr;
          if (!js::trim(text_of(q)).empty() && js::trim(text_of(a)).empty()) {
            state = "open";
            break;
          }
        }
      }
    }
    std::string out = "<!-- velbrin block";
    const std::string* id = nullptr;
    if (!ids_) ids_ = std::make_unique<DerivedIds>(doc_, page_id_);
    id = ids_->of(n);
    if (!id) id = string_of(attr(n, "blockId"));
    if (id && is_field(*id)) out += " id=" + *id;
    out += " kind=";
    out += kind;
    if (state) {
      out += " state=";
      out += state;
    }
    if (type == "decisionBlock") {
      const std::string* at = string_of(attr(n, "blockStateAt"));
      if (at && is_field(*at)) out += " at=" + *at;
    }
    out += " -->";
    return out;
  }

  std::string children(const Json& n, bool comments) {
    std::string out;
    if (const Json* content = content_of(n)) {
      for (const auto& c : *content) {
        std::string b = block(c, comments);
        if (b.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += b;
      }
    }
    return out;
  }

  static std::string prefix_lines(const std::string& text, std::string_view first, std::string_view rest) {
    std::string out;
    std::size_t start = 0;
    for (bool head = true;; head = false) {
      const std::size_t nl = text.find('\n', start);
      const std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (head) {
        out += first;
        out += line;
      } else if (!line.empty()) {
        out += rest;
        out += line;
      }
      if (nl == std::string::npos) break;
      out.push_back('\n');
      start = nl + 1;
    }
    return out;
  }

  std::string sections(const Json& n, std::initializer_list<std::string_view> heads, bool comments) {
    static const Json kEmptyParagraph = Json{{"type", "paragraph"}};
    const Json* content = content_of(n);
    std::string out;
    std::size_t i = 0;
    for (auto h : heads) {
      const Json* part = content && i < content->size() ? &(*content)[i] : nullptr;
      if (nullish(part)) part = &kEmptyParagraph;
      if (i) out += "\n\n";
      out += h;
      out.push_back('\n');
      out += block(*part, comments);
      ++i;
    }
    return out;
  }

  std::string cell(const Json& n) {
    std::string joined;
    if (const Json* content = content_of(n)) {
      for (const auto& c : *content) {
        std::string b = block_body(c, false);
        if (b.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += b;
      }
    }
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
      if (c == '|') {
        out += "\\|";
      } else {
        out.push_back(c == '\n' ? ' ' : c);
      }
    }
    return out;
  }

  std::string list(const Json& n, bool comments) {
    std::string out;
    const Json* items = content_of(n);
    if (!items) return out;
    int count = 0;
    bool first = true;
    for (const auto& item : *items) {
      const std::string* marker = string_of(attr(item, "marker"));
      std::string prefix;
      if (marker && *marker == "task") {
        prefix = js::truthy(attr(item, "checked")) ? "- [x] " : "- [ ] ";
        count = 0;
      } else if (marker && *marker == "ordered") {
        prefix = std::to_string(++count) + ". ";
      } else {
        prefix = "- ";
        count = 0;
      }
      if (!first) out.push_back('\n');
      first = false;
      const std::string body = item.is_object() ? children(item, comments) : std::string();
      if (body.empty()) {
        out.append(prefix, 0, prefix.size() - 1);
      } else {
        out += prefix_lines(body, prefix, std::string(prefix.size(), ' '));
      }
    }
    return out;
  }

  std::string table(const Json& n) {
    std::vector<const Json*> rows;
    if (const Json* content = content_of(n)) {
      for (const auto& r : *content) rows.push_back(r.is_object() ? content_of(r) : nullptr);
    }
    std::size_t width = 0;
    for (const Json* r : rows) width = std::max(width, r ? r->size() : 0);
    if (width == 0) return "";
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out = "| ";
      for (std::size_t i = 0; i < width; ++i) {
        if (i) out += " | ";
        if (i < cells.size()) out += cells[i];
      }
      out += " |";
      return out;
    };
    auto cells_of = [&](const Json* r) {
      std::vector<std::string> cells;
      if (r)
        for (const auto& c : *r) cells.push_back(c.is_object() ? cell(c) : std::string());
      return cells;
    };
    bool header_row = !rows.empty() && rows[0] && !rows[0]->empty();
    if (header_row) {
      for (const auto& c : *rows[0]) header_row = header_row && type_of(c) == "tableHeader";
    }
    std::string out = line(header_row ? cells_of(rows[0]) : std::vector<std::string>());
    out.push_back('\n');
    out += line(std::vector<std::string>(width, "---"));
    for (std::size_t i = header_row ? 1 : 0; i < rows.size(); ++i) {
      out.push_back('\n');
      out += line(cells_of(rows[i]));
    }
    return out;
  }

  std::string code_block(const Json& n) {
    const std::string* lang = string_of(attr(n, "language"));
    return fenced(lang ? js::trim(*lang) : std::string_view(), text_of(&n));
  }

  std::string chart(const Json& n) {
    static const Json kFlowchart = "flowchart";
    static const Json kNull = nullptr;
    const Json* kind = attr(n, "kind");
    const Json* source = attr(n, "source");
    std::string json = "{\"kind\":" + js::stringify(nullish(kind) ? kFlowchart : *kind) +
                       ",\"source\":" + js::stringify(nullish(source) ? kNull : *source) + "}";
    for (std::size_t at = 0; (at = json.find("-->", at)) != std::string::npos; at += 8) json.replace(at, 3, "--\\u003e");
    std::string text = chart_diagram_text(kind, source);
    if (js::trim(text).empty()) text = text_or(kind, "flowchart") + "\n  (empty)";
    return "<!-- velbrin:chart-source:" + json + " -->\n```mermaid\n" + text + "\n```";
  }

  // The text of a node the writer has no form for: a paragraph of its inline content, or its
  // child blocks.
  std::string kept_text(const Json& n, bool comments) {
    if (const Json* content = content_of(n)) {
      bool inline_only = true;
      for (const auto& c : *content) inline_only = inline_only && c.is_object() && is_inline_type(type_of(c));
      return inline_only ? paragraph_text(n) : children(n, comments);
    }
    if (type_of(n) == "text" || string_of(member(&n, "text"))) {
      const Json wrapper = Json{{"type", "paragraph"}, {"content", Json::array({n})}};
      return paragraph_text(wrapper);
    }
    return "";
  }

  std::string block_body(const Json& n, bool comments) {
    if (!n.is_object()) return "";
    const std::string_view type = type_of(n);
    if (type == "paragraph") return paragraph_text(n);
    if (type == "heading") {
      double level = js::to_number(attr(n, "level"));
      if (level == 0 || std::isnan(level)) level = 1;
      level = std::min(6.0, std::max(1.0, level));
      return std::string(static_cast<std::size_t>(level), '#') + " " + inline_of(&n);
    }
    if (type == "blockquote") {
      const std::string inner = children(n, comments);
      std::string out;
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = inner.find('\n', start);
        const std::string_view l = std::string_view(inner).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (l.empty()) {
          out += ">";
        } else {
          out += "> ";
          out += l;
        }
        if (nl == std::string::npos) break;
        out.push_back('\n');
        start = nl + 1;
      }
      return out;
    }
    if (type == "list") return list(n, comments);
    if (type == "table") return table(n);
    if (type == "codeBlock") return code_block(n);
    if (type == "chart") return chart(n);
    if (type == "recipeBlock") return sections(n, {"### Given", "### Steps", "### Result"}, comments);
    if (type == "decisionBlock") return sections(n, {"### Considered", "### Chose", "### Because"}, comments);
    if (type == "qaBlock") return children(n, comments);
    if (type == "qaPair") {
      const Json* parts = content_of(n);
      const Json* q = parts && parts->size() > 0 ? &(*parts)[0] : nullptr;
      const Json* a = parts && parts->size() > 1 ? &(*parts)[1] : nullptr;
      return "**Q:** " + inline_of(q) + "\n\n**A:** " + inline_of(a);
    }
    if (type == "dayMarker") {
      const std::string date = text_or(attr(n, "date"), "");
      const std::string what = text_or(attr(n, "whatMatters"), "");
      if (date.empty() && what.empty()) return "";
      std::string out = "## " + date;
      if (!what.empty()) {
        out += " \u2014 ";
        escape_text(out, what);
      }
      return out;
    }
    if (type == "horizontalRule") return "---";
    if (type == "dateSeparator" || is_inline_type(type)) {
      // Known nodes that write nothing here (a bare text node keeps its text).
      return type == "text" ? kept_text(n, comments) : "";
    }
    return kept_text(n, comments);
  }

  std::string block(const Json& n, bool comments) {
    if (!n.is_object()) return "";
    const std::string_view type = type_of(n);
    const std::string comment = comments && type != "listItem" && type != "qaPair" ? comment_line(n, type) : std::string();
    const std::string* title_attr = string_of(attr(n, "blockTitle"));
    const std::string_view title = title_attr ? js::trim(*title_attr) : std::string_view();
    std::string body = block_body(n, comments);
    if (comment.empty() && title.empty()) return body;
    std::string out = comment;
    if (!title.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += "**";
      escape_text(out, title);
      out += "**";
    }
    if (!body.empty()) {
      out.push_back('\n');
      out += body;
    }
    return out;
  }
};

}  // namespace

std::string fenced(std::string_view language, std::string_view text) {
  // The longest run of backticks that starts a line (after a line feed, carriage return, or a
  // line or paragraph separator).
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool line_start = i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r' ||
                            (i >= 3 && text.substr(i - 3, 2) == "\xe2\x80" &&
                             (text[i - 1] == '\xa8' || text[i - 1] == '\xa9'));
    if (!line_start || text[i] != '`') continue;
    std::size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    if (j - i >= 3) longest = std::max(longest, j - i + 1);
  }
  const std::string fence(std::max<std::size_t>(3, longest), '`');
  std::string out = fence;
  out += language;
  out.push_back('\n');
  out += text;
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  out += fence;
  return out;
}

std::string document_markdown(const Json& doc, std::string_view page_id) { return Writer(doc, page_id).body(); }

std::string page_markdown(StoredDocument& stored, std::string_view page_id, std::string_view stored_text) {
  switch (stored.kind) {
    case StoredDocument::Empty: return "";
    case StoredDocument::Unreadable: return fenced("", stored_text) + "\n";
    case StoredDocument::Document: break;
  }
  normalise_legacy_nodes(stored.doc);
  std::string body = document_markdown(stored.doc, page_id);
  return body == "\n" ? std::string() : body;
}

}  // namespace velbrin::export_
