/*
 * Writes a page document as Markdown. page_markdown reads the stored text, and
 * append_page_markdown skips an empty document, fences an unreadable one or passes the normalised
 * tree to a Writer. There block adds the metadata comment and title, block_body picks the form by
 * node type, and container nodes lead back to block through children or sections. Inline nodes are
 * rendered to a string first and guarded line by line afterwards. A block that writes nothing must
 * leave its output untouched, because the callers decide on separators by looking for empty
 * output.
 */
#include "export/markdown.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "export/chart_text.h"

namespace velbrin::export_ {
namespace {

using doc::Member;
using doc::Value;

// Passes an absent value through, so attr can chain its two lookups and a node without attrs just
// yields null.
const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

const Value* attr(const Value& node, std::string_view key) { return member(node.find("attrs"), key); }

// A missing or non-string type reads as an empty name, which matches none of the type comparisons
// and ends up in kept_text.
std::string_view type_of(const Value& node) {
  const Value* t = node.find("type");
  return t && t->is_string() ? t->string() : std::string_view();
}

bool nullish(const Value* v) { return !v || v->is_null(); }

// The first of the two that is neither absent nor null.
const Value* either(const Value* a, const Value* b) { return nullish(a) ? b : a; }

// String(v ?? fallback).
std::string text_or(const Value* v, std::string_view fallback) {
  return nullish(v) ? std::string(fallback) : js::to_string(*v);
}

// The value's text when it is a string.
std::optional<std::string_view> string_of(const Value* v) {
  if (v && v->is_string()) return v->string();
  return std::nullopt;
}

// A node's "content" when it is an array (anything else holds no nodes).
std::span<const Value> content_of(const Value& node) {
  const Value* c = node.find("content");
  return c ? c->array() : std::span<const Value>();
}
bool has_content(const Value& node) {
  const Value* c = node.find("content");
  return c && c->is_array();
}

// ---- inline text -------------------------------------------------------------------------------

bool escaped(char c) {
  // These characters can be markup anywhere in a line. Those that matter only as its first
  // character, such as '-' and '#', are left to escape_line_start, so ordinary prose is not filled
  // with backslashes.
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
  // Needs at least one letter or digit and a closing semicolon: "&amp;" and "&#38;" qualify, while
  // "&;", "a & b" and "AT&T" do not.
  return i > first && i < s.size() && s[i] == ';';
}

// Text escaped so that nothing in it reads as markup.
void escape_text(std::string& out, std::string_view s) {
  // Start of the stretch not yet copied. At a special character the stretch before it is flushed
  // and a backslash added, and the character itself opens the next stretch: "a*b" is written as
  // "a", the backslash, then "*b".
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

bool is_line_marker(char c) { return c == '-' || c == '+' || c == '#' || c == '|' || c == '=' || (c >= '0' && c <= '9'); }

// A line whose start a reader would take as a list item, heading, quote, table row or rule gets
// a backslash in front of its marker (after any leading white space).
void escape_line_start(std::string& out, std::string_view line) {
  if (line.empty()) return;
  const auto c = static_cast<unsigned char>(line[0]);
  // Shortcut for the usual line. A first byte that is white space may hide a marker behind it, and
  // one from 128 up may begin a Unicode space, so both take the longer way.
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
  // One to nine digits followed by '.' or ')' is what Markdown reads as an ordered item. The
  // backslash goes after the digits, since it escapes only punctuation: "12. May" gets it between
  // "12" and the point, while "12 May" is unchanged.
  if (digits >= 1 && digits <= 9 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')')) {
    out.append(line, 0, lead + digits);
    out.push_back('\\');
    out.append(rest, digits);
    return;
  }
  out += line;
}

std::string code_span(std::string_view text) {
  // Backslashes do not work inside a code span, so the delimiter has to be longer than any run of
  // backticks in the text: with a run of two inside, the fence is three.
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
  // A backtick at either edge would merge with the fence, so a space keeps them apart; readers
  // take one space off each side again.
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  // Text that already has a space at both ends would lose them to that same stripping, so it gets
  // an extra pair. Text of spaces alone is not stripped and needs none.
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
std::string href_text(const Value* href) {
  const std::string s = text_or(href, "");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t c = js::decode_at(s, i, n);
    if (c == '(' || c == ')' || c == '<' || c == '>' || js::is_space(c)) {
      std::string hex;
      // Peels off hex digits from the low end and puts each in front: '(' is 0x28, giving "8" and
      // then "28". A tab is 9, a single digit, which the next loop pads to "09".
      for (char32_t v = c; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
      while (hex.size() < 2) hex.insert(hex.begin(), '0');
      out.push_back('%');
      out += hex;
    } else {
      // A '%' is copied as it stands, so a link that is already percent-encoded is not encoded
      // twice.
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// Finds the last non-empty path segment with either kind of slash. For "a/b//" the two trailing
// slashes yield empty segments and are stepped over, giving "b"; a path of slashes alone, or a
// value that is not a string, gives "image".
std::string file_name(const Value* path) {
  const auto s = string_of(path);
  if (!s) return "image";
  std::size_t end = s->size();
  while (end > 0) {
    const std::size_t slash = s->find_last_of("/\\", end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (start < end) return std::string(s->substr(start, end - start));
    if (slash == std::string_view::npos) break;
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
    // A character of two units that would cross the limit is left out whole, so the prefix can be
    // one unit short.
    if (taken + w > units) break;
    taken += w;
    i += n;
  }
  return s.substr(0, i);
}

bool is_file_name_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Builds "<hash prefix>-<cleaned name>": hash "ab12cd34ef" with "My photo (1).png" gives
// "ab12cd34-My-photo-1-.png". The image link in inline_node resolves only if the file is stored
// under exactly this name, so a change here has to be made wherever the files are named.
std::string export_image_name(const Value* blob_hash, const Value* filename) {
  const auto h = string_of(blob_hash);
  const auto f = string_of(filename);
  std::string out = h && !h->empty() ? std::string(utf16_prefix(*h, 8)) : std::string("blob");
  const std::string_view name = f && !f->empty() ? *f : std::string_view("image");
  std::string cleaned;
  for (std::size_t i = 0; i < name.size();) {
    if (is_file_name_char(name[i])) {
      cleaned.push_back(name[i++]);
      continue;
    }
    while (i < name.size() && !is_file_name_char(name[i])) ++i;
    cleaned.push_back('-');
  }
  // Leading dots go as well as dashes, so the cleaned part cannot start like a hidden file or a
  // parent path: "../x" is first "..-x" and then "x". A name with nothing left falls back to
  // "image" below.
  const std::size_t lead = cleaned.find_first_not_of("-.");
  cleaned.erase(0, lead == std::string::npos ? cleaned.size() : lead);
  const std::size_t last = cleaned.find_last_not_of('-');
  cleaned.erase(last == std::string::npos ? 0 : last + 1);
  out.push_back('-');
  out += cleaned.empty() ? "image" : cleaned;
  return out;
}

// Accepts values that can stand unquoted in a comment line or a pin reference. A space, '|', ']'
// or '>' would end the field or the construct early, so callers leave such a value out.
bool is_field(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (!is_alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  return true;
}

bool is_inline_type(std::string_view t) {
  return t == "text" || t == "hardBreak" || t == "pageRef" || t == "pinRef" || t == "localImage" || t == "attachment";
}

// Null means that the block gets no metadata comment.
const char* kind_of(std::string_view type) {
  if (type == "decisionBlock") return "decision";
  if (type == "qaBlock") return "qa";
  if (type == "recipeBlock") return "recipe";
  if (type == "table") return "table";
  if (type == "chart") return "chart";
  if (type == "codeBlock") return "code";
  return nullptr;
}

// Appends the lines of `text` (split at line feeds) to `out`, each through `line(out, piece, index)`.
template <class Line>
void each_line(std::string& out, std::string_view text, Line&& line) {
  // Calls `line` at least once, even for an empty text, and a trailing line feed yields a last
  // empty piece, so the output has as many line feeds of its own as the input.
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t nl = text.find('\n', start);
    line(out, text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), index);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
}

// ---- the writer --------------------------------------------------------------------------------

class Writer {
 public:
  // Keeps a reference and a view, so the document and the id must outlive the Writer. The
  // functions below use it as a temporary within one statement.
  Writer(const Value& doc, std::string_view page_id) : doc_(doc), page_id_(page_id) {}

  void body(std::string& out) {
    // `out` may already hold other text; separators, collapsing and trimming apply only from here
    // on.
    const std::size_t start = out.size();
    std::string b;
    for (const Value& c : content_of(doc_)) {
      b.clear();
      block(b, c, true);
      if (b.empty()) continue;
      if (out.size() > start) out += "\n\n";
      out += b;
    }
    if (std::string_view(out).substr(start).find("\n\n\n") != std::string_view::npos) collapse_newlines(out, start);
    // Ends the page in exactly one line feed. A document whose blocks all write nothing therefore
    // comes out as "\n", which append_page_markdown tests for.
    out.resize(start + js::trim_end(std::string_view(out).substr(start)).size());
    out.push_back('\n');
  }

 private:
  const Value& doc_;
  std::string_view page_id_;
  std::unique_ptr<DerivedIds> ids_;  // made when the first comment line needs an id

  static void collapse_newlines(std::string& s, std::size_t from) {
    // Compacts in place: the write position never passes the read position, because a run of line
    // feeds shrinks to two at most and everything else keeps its length.
    std::size_t w = from;
    for (std::size_t i = from; i < s.size();) {
      if (s[i] != '\n') {
        s[w++] = s[i++];
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && s[j] == '\n') ++j;
      for (std::size_t k = 0; k < std::min<std::size_t>(j - i, 2); ++k) s[w++] = '\n';
      i = j;
    }
    s.resize(w);
  }

  void inline_node(std::string& out, const Value& n) {
    if (!n.is_object()) return;
    const std::string_view type = type_of(n);
    if (type == "text") {
      const Value* marks = n.find("marks");
      const auto listed = marks ? marks->array() : std::span<const Value>();
      const Value* t = n.find("text");
      if (listed.empty()) {
        if (t && t->is_string()) {
          escape_text(out, t->string());
        } else {
          escape_text(out, text_or(t, ""));
        }
        return;
      }
      const std::string text = text_or(t, "");
      bool is_code = false;
      // Must be known before the text is written, wherever the code mark stands in the list: a
      // code span takes the raw text, where added backslashes would show. The mark opens nothing
      // itself, so the span always sits innermost.
      for (const Value& m : listed) is_code = is_code || type_of(m) == "code";
      // Each mark wraps what the marks before it made: the openings come out last mark first,
      // the closings first mark first (one pass, however many marks a text carries).
      std::vector<std::string_view> opens;
      std::string closes;
      for (const Value& m : listed) {
        const std::string_view mt = type_of(m);
        if (mt == "bold") {
          opens.push_back("**");
          closes += "**";
        } else if (mt == "italic") {
          opens.push_back("*");
          closes += "*";
        } else if (mt == "strike") {
          opens.push_back("~~");
          closes += "~~";
        } else if (mt == "underline") {
          opens.push_back("<u>");
          closes += "</u>";
        } else if (mt == "link") {
          opens.push_back("[");
          closes += "](" + href_text(attr(m, "href")) + ")";
        }
      }
      // With the marks bold, then link, `opens` holds "**" and "[" and is read backwards, while
      // `closes` is already in order: [**text**](target).
      for (auto it = opens.rbegin(); it != opens.rend(); ++it) out += *it;
      if (is_code) {
        out += code_span(text);
      } else {
        escape_text(out, text);
      }
      out += closes;
    } else if (type == "hardBreak") {
      // Two spaces before the line feed make a hard line break in Markdown; without them the lines
      // would flow together.
      out += "  \n";
    } else if (type == "pageRef") {
      out += "[[";
      out += text_or(either(attr(n, "labelSnapshot"), attr(n, "targetId")), "?");
      out += "]]";
    } else if (type == "pinRef") {
      const Value* id = attr(n, "pinId");
      const std::string label = text_or(either(attr(n, "labelSnapshot"), id), "?");
      const auto pin = string_of(id);
      // An id that could break the bracket syntax is dropped and the label is written as ordinary
      // escaped text.
      if (pin && is_field(*pin)) {
        out += "[[pin:";
        out += *pin;
        out += "|";
        out += label;
        out += "]]";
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
      const auto kind = string_of(attr(n, "kind"));
      // An attachment of another kind writes nothing inline.
      if (!kind || *kind != "image") return;
      out += "![";
      escape_text(out, text_or(attr(n, "filename"), ""));
      out += "](../images/";
      out += js::encode_uri(export_image_name(attr(n, "blob_hash"), attr(n, "filename")));
      out += ")";
    } else if (has_content(n)) {
      // A node without an inline form: its inline content.
      inline_content(out, n);
    } else if (const auto t = string_of(n.find("text"))) {
      escape_text(out, *t);
    }
  }

  void inline_content(std::string& out, const Value& n) {
    for (const Value& c : content_of(n)) inline_node(out, c);
  }

  std::string inline_of(const Value* n) {
    std::string out;
    if (n) inline_content(out, *n);
    return out;
  }

  void paragraph_text(std::string& out, const Value& n) {
    // Rendered as a whole before it is split, because a line start can be made up of several
    // nodes: "1" in bold-free text followed by ". x" in the next node only reads as a list item
    // once joined.
    const std::string text = inline_of(&n);
    each_line(out, text, [](std::string& o, std::string_view line, std::size_t) { escape_line_start(o, line); });
  }

  // Collects raw text without escapes or mark syntax, for code blocks and for the test whether a
  // question or answer is blank. Line breaks and references have no text of their own and add
  // nothing.
  static void text_of(std::string& out, const Value* n) {
    if (!n || !n->is_object()) return;
    if (type_of(*n) == "text") {
      const Value* t = n->find("text");
      if (t && t->is_string()) {
        out += t->string();
      } else if (!nullish(t)) {
        js::append_string(out, *t);
      }
      return;
    }
    for (const Value& c : content_of(*n)) text_of(out, &c);
  }

  static std::string text_of(const Value* n) {
    std::string out;
    text_of(out, n);
    return out;
  }

  // "<!-- velbrin block id=… kind=… state=… at=… -->" for a block that has a kind.
  void comment_line(std::string& out, const Value& n, const char* kind, std::string_view type) {
    const char* state = nullptr;
    if (type == "decisionBlock") {
      const auto s = string_of(attr(n, "blockState"));
      // Any value but "superseded", a missing one included, counts as standing.
      state = s && *s == "superseded" ? "superseded" : "standing";
    } else if (type == "qaBlock") {
      for (const Value& p : content_of(n)) {
        const auto parts = p.is_object() ? content_of(p) : std::span<const Value>();
        const Value* q = parts.size() > 0 ? &parts[0] : nullptr;
        const Value* a = parts.size() > 1 ? &parts[1] : nullptr;
        // One question with text and a blank answer is enough to mark the whole block open. A
        // pair's first child is the question and its second the answer; a missing answer reads as
        // blank.
        if (!js::trim(text_of(q)).empty() && js::trim(text_of(a)).empty()) {
          state = "open";
          break;
        }
      }
    }
    out += "<!-- velbrin block";
    // Built at most once for each Writer and from the whole document, so documents without
    // commented blocks do not pay for it.
    if (!ids_) ids_ = std::make_unique<DerivedIds>(doc_, page_id_);
    std::optional<std::string_view> id;
    // A derived id wins over the node's own blockId, which is only the fallback.
    if (const std::string* derived = ids_->of(n)) {
      id = *derived;
    } else {
      id = string_of(attr(n, "blockId"));
    }
    if (id && is_field(*id)) {
      out += " id=";
      out += *id;
    }
    out += " kind=";
    out += kind;
    if (state) {
      out += " state=";
      out += state;
    }
    if (type == "decisionBlock") {
      const auto at = string_of(attr(n, "blockStateAt"));
      if (at && is_field(*at)) {
        out += " at=";
        out += *at;
      }
    }
    out += " -->";
  }

  void children(std::string& out, const Value& n, bool comments) {
    const std::size_t start = out.size();
    std::string b;
    for (const Value& c : content_of(n)) {
      b.clear();
      block(b, c, comments);
      // Skipping empty results before the separator is written keeps a silent node from leaving a
      // gap of blank lines.
      if (b.empty()) continue;
      if (out.size() > start) out += "\n\n";
      out += b;
    }
  }

  std::string children_of(const Value& n, bool comments) {
    std::string out;
    children(out, n, comments);
    return out;
  }

  void sections(std::string& out, const Value& n, std::initializer_list<std::string_view> heads, bool comments) {
    // Static because a Value only points at its members: the array has to live as long as
    // kEmptyParagraph does.
    static const Member kParagraphType[] = {{"type", Value::of_string("paragraph")}};
    static const Value kEmptyParagraph = [] {
      Value v;
      v.kind = Value::Kind::Object;
      v.members = kParagraphType;
      v.size = 1;
      return v;
    }();
    const auto content = content_of(n);
    std::size_t i = 0;
    for (auto h : heads) {
      const Value* part = i < content.size() ? &content[i] : nullptr;
      // Pairs headings with children by position. A missing or null child is replaced by an empty
      // paragraph, so each heading is still written and the later ones keep their place.
      if (nullish(part)) part = &kEmptyParagraph;
      if (i) out += "\n\n";
      out += h;
      out.push_back('\n');
      block(out, *part, comments);
      ++i;
    }
  }

  std::string cell(const Value& n) {
    std::string joined, b;
    for (const Value& c : content_of(n)) {
      b.clear();
      // Calls block_body directly and with comments off, since a title line or metadata comment
      // has no place inside a table cell.
      block_body(b, c, false);
      if (b.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined += b;
    }
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
      if (c == '|') {
        out += "\\|";
      } else {
        // A table row must stay on one line, so the line breaks of a cell's blocks become spaces.
        out.push_back(c == '\n' ? ' ' : c);
      }
    }
    return out;
  }

  void list(std::string& out, const Value& n, bool comments) {
    int count = 0;
    bool first = true;
    std::string prefix, body;
    for (const Value& item : content_of(n)) {
      const auto marker = string_of(attr(item, "marker"));
      if (marker && *marker == "task") {
        prefix = js::truthy(attr(item, "checked")) ? "- [x] " : "- [ ] ";
        count = 0;
      } else if (marker && *marker == "ordered") {
        // Numbers run only through adjacent ordered items: ordered, ordered, bullet, ordered gives
        // "1.", "2.", "-", "1.".
        prefix = std::to_string(++count) + ". ";
      } else {
        prefix = "- ";
        count = 0;
      }
      if (!first) out.push_back('\n');
      first = false;
      body.clear();
      if (item.is_object()) children(body, item, comments);
      if (body.empty()) {
        // An empty item keeps its marker without the trailing space.
        out.append(prefix, 0, prefix.size() - 1);
        continue;
      }
      // Later lines are indented by the marker's full width so that they stay inside the item:
      // four spaces after "10. ", six after "- [ ] ". Blank lines get no indent and so no trailing
      // spaces.
      const std::size_t width = prefix.size();
      each_line(out, body, [&](std::string& o, std::string_view line, std::size_t index) {
        if (index == 0) {
          o += prefix;
          o += line;
        } else if (!line.empty()) {
          o.append(width, ' ');
          o += line;
        }
      });
    }
  }

  void table(std::string& out, const Value& n) {
    std::vector<std::span<const Value>> rows;
    for (const Value& r : content_of(n)) rows.push_back(r.is_object() ? content_of(r) : std::span<const Value>());
    // The widest row sets the column count, and `line` fills shorter rows with empty cells. With
    // no cells at all nothing is written.
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    if (width == 0) return;
    auto line = [&](const std::vector<std::string>& cells) {
      out += "| ";
      for (std::size_t i = 0; i < width; ++i) {
        if (i) out += " | ";
        if (i < cells.size()) out += cells[i];
      }
      out += " |";
    };
    auto cells_of = [&](std::span<const Value> r) {
      std::vector<std::string> cells;
      for (const Value& c : r) cells.push_back(c.is_object() ? cell(c) : std::string());
      return cells;
    };
    // The first row serves as header only if each of its cells is a tableHeader. Otherwise an
    // empty header line is written, because a Markdown table cannot do without one, and the first
    // row goes out with the body.
    bool header_row = !rows.empty() && !rows[0].empty();
    if (header_row) {
      for (const Value& c : rows[0]) header_row = header_row && type_of(c) == "tableHeader";
    }
    line(header_row ? cells_of(rows[0]) : std::vector<std::string>());
    out.push_back('\n');
    line(std::vector<std::string>(width, "---"));
    for (std::size_t i = header_row ? 1 : 0; i < rows.size(); ++i) {
      out.push_back('\n');
      line(cells_of(rows[i]));
    }
  }

  void chart(std::string& out, const Value& n) {
    static const Value kFlowchart = Value::of_string("flowchart");
    static const Value kNull;
    const Value* kind = attr(n, "kind");
    const Value* source = attr(n, "source");
    // The chart is written twice: as JSON in a comment, which keeps its source data, and as a
    // diagram for display. The object is put together by hand to fix the order of kind and source.
    std::string json = "{\"kind\":" + js::stringify(nullish(kind) ? kFlowchart : *kind) +
                       ",\"source\":" + js::stringify(nullish(source) ? kNull : *source) + "}";
    // A "-->" inside a string would close the comment early. The escaped '>' reads back as the
    // same character in JSON, and 8 is the length of the replacement, so the search resumes after
    // it.
    for (std::size_t at = 0; (at = json.find("-->", at)) != std::string::npos; at += 8) json.replace(at, 3, "--\\u003e");
    std::string text = chart_diagram_text(kind, source);
    if (js::trim(text).empty()) text = text_or(kind, "flowchart") + "\n  (empty)";
    out += "<!-- velbrin:chart-source:";
    out += json;
    out += " -->\n```mermaid\n";
    out += text;
    out += "\n```";
  }

  // The text of a node the writer has no form for: a paragraph of its inline content, or its
  // child blocks.
  void kept_text(std::string& out, const Value& n, bool comments) {
    if (has_content(n)) {
      // An empty content array stays inline-only and writes nothing. One child that is not inline
      // sends them all through children, where a bare text node comes back here and is wrapped as
      // a paragraph below.
      bool inline_only = true;
      for (const Value& c : content_of(n)) inline_only = inline_only && c.is_object() && is_inline_type(type_of(c));
      if (inline_only) {
        paragraph_text(out, n);
      } else {
        children(out, n, comments);
      }
      return;
    }
    if (type_of(n) == "text" || string_of(n.find("text"))) {
      // A paragraph holding the node.
      Member wrapper[] = {{"type", Value::of_string("paragraph")}, {"content", Value{}}};
      wrapper[1].value.kind = Value::Kind::Array;
      // Borrows the node as an array of one without copying it. The wrapper lives on the stack, so
      // the paragraph must not be kept beyond this call.
      wrapper[1].value.items = &n;
      wrapper[1].value.size = 1;
      Value paragraph;
      paragraph.kind = Value::Kind::Object;
      paragraph.members = wrapper;
      paragraph.size = 2;
      paragraph_text(out, paragraph);
    }
  }

  void block_body(std::string& out, const Value& n, bool comments) {
    if (!n.is_object()) return;
    const std::string_view type = type_of(n);
    if (type == "paragraph") return paragraph_text(out, n);
    if (type == "heading") {
      double level = js::to_number(attr(n, "level"));
      // Has to come before the clamp and the cast, since NaN cannot be converted to an integer. A
      // missing level or 0 becomes 1, 9 becomes 6, and 2.7 is cut to two '#'.
      if (level == 0 || std::isnan(level)) level = 1;
      level = std::min(6.0, std::max(1.0, level));
      out.append(static_cast<std::size_t>(level), '#');
      out.push_back(' ');
      // No line-start guard is needed here, as the text follows the '#' marks on the same line.
      inline_content(out, n);
      return;
    }
    if (type == "blockquote") {
      // Rendered completely first, so that each line of nested blocks gets the mark. A blank line
      // becomes ">" and not nothing, which would end the quote.
      const std::string inner = children_of(n, comments);
      each_line(out, inner, [](std::string& o, std::string_view line, std::size_t) { o += line.empty() ? ">" : "> "; o += line; });
      return;
    }
    if (type == "list") return list(out, n, comments);
    if (type == "table") return table(out, n);
    if (type == "codeBlock") {
      const auto lang = string_of(attr(n, "language"));
      // Takes the raw text: escapes would be visible inside a fence.
      out += fenced(lang ? js::trim(*lang) : std::string_view(), text_of(&n));
      return;
    }
    if (type == "chart") return chart(out, n);
    if (type == "recipeBlock") return sections(out, n, {"### Given", "### Steps", "### Result"}, comments);
    if (type == "decisionBlock") return sections(out, n, {"### Considered", "### Chose", "### Because"}, comments);
    if (type == "qaBlock") return children(out, n, comments);
    if (type == "qaPair") {
      const auto parts = content_of(n);
      out += "**Q:** ";
      if (parts.size() > 0) inline_content(out, parts[0]);
      out += "\n\n**A:** ";
      if (parts.size() > 1) inline_content(out, parts[1]);
      return;
    }
    if (type == "dayMarker") {
      const std::string date = text_or(attr(n, "date"), "");
      const std::string what = text_or(attr(n, "whatMatters"), "");
      if (date.empty() && what.empty()) return;
      out += "## ";
      out += date;
      if (!what.empty()) {
        out += " \u2014 ";
        escape_text(out, what);
      }
      return;
    }
    if (type == "horizontalRule") {
      out += "---";
      return;
    }
    // Known nodes that write nothing here (a bare text node keeps its text), then unknown ones.
    if (type == "dateSeparator" || (is_inline_type(type) && type != "text")) return;
    kept_text(out, n, comments);
  }

  void block(std::string& out, const Value& n, bool comments) {
    if (!n.is_object()) return;
    const std::string_view type = type_of(n);
    const char* kind = comments && type != "listItem" && type != "qaPair" ? kind_of(type) : nullptr;
    const auto title_attr = string_of(attr(n, "blockTitle"));
    // A title of white space alone counts as no title.
    const std::string_view title = title_attr ? js::trim(*title_attr) : std::string_view();
    if (!kind && title.empty()) return block_body(out, n, comments);
    const std::size_t start = out.size();
    if (kind) comment_line(out, n, kind, type);
    if (!title.empty()) {
      if (out.size() > start) out.push_back('\n');
      out += "**";
      escape_text(out, title);
      out += "**";
    }
    // The line feed goes out before it is known whether the body writes anything; comparing with
    // this position afterwards shows whether to take it back.
    const std::size_t before_body = out.size();
    out.push_back('\n');
    block_body(out, n, comments);
    if (out.size() == before_body + 1) out.resize(before_body);  // an empty body adds no line
  }
};

}  // namespace

std::string fenced(std::string_view language, std::string_view text) {
  // The longest run of backticks that starts a line (after a line feed, carriage return, or a
  // line or paragraph separator).
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bytes e2 80 a8 and e2 80 a9 are the line and paragraph separators, so the test looks
    // three bytes back.
    const bool line_start = i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r' ||
                            (i >= 3 && text.substr(i - 3, 2) == "\xe2\x80" &&
                             (text[i - 1] == '\xa8' || text[i - 1] == '\xa9'));
    if (!line_start || text[i] != '`') continue;
    std::size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    // Runs under three cannot close a fence and are ignored. A run of four calls for a fence of
    // five, and without any the usual three are used.
    if (j - i >= 3) longest = std::max(longest, j - i + 1);
  }
  const std::string fence(std::max<std::size_t>(3, longest), '`');
  std::string out = fence;
  out += language;
  out.push_back('\n');
  out += text;
  // The closing fence must begin a line of its own, so a line feed is added only where the text
  // does not end in one.
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  out += fence;
  return out;
}

// Writes the tree as given; unlike append_page_markdown it does not normalise legacy nodes first.
std::string document_markdown(const Value& doc, std::string_view page_id) {
  std::string out;
  Writer(doc, page_id).body(out);
  return out;
}

void append_page_markdown(std::string& out, const StoredDocument& stored, doc::Tree& tree, std::string_view page_id,
                          std::string_view stored_text, std::string_view separator) {
  switch (stored.kind) {
    // Leaves `out` as it was, without even the separator.
    case StoredDocument::Empty: return;
    case StoredDocument::Unreadable:
      out += separator;
      // Text that could not be read as a document is kept word for word in a fence, so the export
      // still carries it.
      out += fenced("", stored_text);
      out.push_back('\n');
      return;
    case StoredDocument::Document: break;
  }
  // Two marks: `body` shows whether the Writer added more than its final line feed, and `start`
  // lets the separator be taken back together with it.
  const std::size_t start = out.size();
  out += separator;
  const std::size_t body = out.size();
  Writer(normalise_legacy_nodes(*stored.doc, tree), page_id).body(out);
  if (out.size() == body + 1) out.resize(start);  // "\n": no block wrote anything
}

std::string page_markdown(std::string_view page_id, std::string_view stored_text) {
  // Handed to both the reading and the writing step, so it has to live until the Markdown is
  // complete.
  doc::Tree tree;
  const StoredDocument stored = read_stored_document(stored_text, tree);
  std::string out;
  append_page_markdown(out, stored, tree, page_id, stored_text, "");
  return out;
}

}  // namespace velbrin::export_
