/*
 * Writes a chart block as mermaid text: the kind picks one of three layouts, each adds whole lines
 * to a vector, and the lines are joined with newlines at the end. Lookups pass null pointers
 * along, so an absent attribute ends as a fallback or as empty text. Labels go through
 * escape_label and node identifiers through clean_id on their way into a line, so quotes and line
 * breaks in the source do not reach the diagram's own syntax.
 */
#include "export/chart_text.h"

#include <unicode/uchar.h>

#include <string_view>
#include <vector>

namespace velbrin::export_ {
namespace {

using doc::Value;

// Depth counts from 1 for the branches right under the root, so level 8 is still written and level
// 9 is dropped.
constexpr std::size_t kMindmapMaxDepth = 8;
// A total for the whole map, not a limit for each parent.
constexpr std::size_t kMindmapMaxBranches = 200;

const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

bool is_string(const Value* v, std::string_view s) { return v && v->is(s); }

// String(v ?? fallback).
std::string text_or(const Value* v, std::string_view fallback) {
  if (!v || v->is_null()) return std::string(fallback);
  return js::to_string(*v);
}

// The elements of an array that are objects (arrays too: they answer every member as absent).
std::vector<const Value*> items(const Value* v) {
  // The result holds pointers to the elements, not copies, so it is good only as long as the
  // source values are.
  std::vector<const Value*> out;
  if (!v) return out;
  for (const Value& e : v->array())
    if (e.is_object() || e.is_array()) out.push_back(&e);
  return out;
}

// A label: trimmed, a single space when nothing remains, quotes written as "#quot;", line
// breaks as spaces, angle brackets dropped. An absent label is the empty text.
std::string escape_label(const Value* v) {
  if (!v || v->is_null()) return "";
  const std::string whole = js::to_string(*v);
  // The trimmed view points into `whole`, which therefore has to stay a named local.
  const std::string_view t = js::trim(whole);
  if (t.empty()) return " ";
  std::string out;
  out.reserve(t.size());
  // For example, say "<hi>" comes out as say #quot;hi#quot;.
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      out += "#quot;";
    } else if (c == '\r') {
      out.push_back(' ');
      // A CR LF pair is one break and gives one space, so the LF is skipped here.
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.push_back(' ');
    } else if (c != '<' && c != '>') {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_label_text(std::string_view text) {
  const Value v = Value::of_string(text);
  return escape_label(&v);
}

// Letters, numbers and "_" kept; every other character becomes "_"; nothing left is "n".
std::string clean_id(const Value* v) {
  const std::string s = text_or(v, "");
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    // Steps by whole characters, n bytes at a time, so "a→b" becomes "a_b" with one underscore and
    // not three. Nodes and edges share this function, which keeps an edge's ends equal to the id
    // written for its node.
    const char32_t c = js::decode_at(s, i, n);
    const bool keep = c == '_' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (keep) {
      out.append(s, i, n);
    } else {
      out.push_back('_');
    }
    i += n;
  }
  return out.empty() ? "n" : out;
}

// Writes each branch before its children. `count` is shared by reference through the recursion, so
// once it reaches the limit every level still open stops at its next check.
void mindmap_branches(const std::vector<const Value*>& branches, std::size_t depth, std::size_t& count,
                      std::vector<std::string>& lines) {
  for (const Value* b : branches) {
    if (count >= kMindmapMaxBranches || depth > kMindmapMaxDepth) return;
    ++count;
    // Mermaid reads the nesting from the indentation: depth 1 gets 4 spaces, under the root's 2,
    // and each level adds 2 more.
    lines.push_back(std::string(2 * depth + 2, ' ') + escape_label(member(b, "label")));
    const auto kids = items(member(b, "children"));
    if (!kids.empty()) mindmap_branches(kids, depth + 1, count, lines);
  }
}

}  // namespace

std::string chart_diagram_text(const Value* kind, const Value* source) {
  if (!source || !source->is_object()) return "";
  const bool flowchart = is_string(kind, "flowchart"), mindmap = is_string(kind, "mindmap"),
             timeline = is_string(kind, "timeline");
  if (!flowchart && !mindmap && !timeline) return "";
  std::vector<std::string> lines;
  if (flowchart) {
    // Anything but exactly "LR", absent included, is drawn top to bottom.
    lines.push_back(is_string(member(source, "direction"), "LR") ? "flowchart LR" : "flowchart TB");
    for (const Value* n : items(member(source, "nodes"))) {
      const Value* shape = member(n, "shape");
      // An absent shape matches none of the names below and keeps the square brackets, as an
      // unknown one does.
      const std::string s = shape ? js::to_string(*shape) : "undefined";
      const char* open = "[";
      const char* close = "]";
      if (s == "rounded") open = "(", close = ")";
      if (s == "diamond") open = "{", close = "}";
      if (s == "circle") open = "((", close = "))";
      lines.push_back("  " + clean_id(member(n, "id")) + open + "\"" + escape_label(member(n, "label")) + "\"" + close);
    }
    for (const Value* e : items(member(source, "edges"))) {
      const std::string label = text_or(member(e, "label"), "");
      const std::string from = clean_id(member(e, "from")), to = clean_id(member(e, "to"));
      // A blank label takes the plain arrow, because escape_label would turn it into a visible
      // single space.
      if (!js::trim(label).empty()) {
        lines.push_back("  " + from + " -->|\"" + escape_label(member(e, "label")) + "\"| " + to);
      } else {
        lines.push_back("  " + from + " --> " + to);
      }
    }
  } else if (mindmap) {
    lines.push_back("mindmap");
    const std::string central = text_or(member(source, "central"), "");
    // The blank test comes first for the same reason: a blank centre reads "idea".
    lines.push_back("  root((\"" + (js::trim(central).empty() ? std::string("idea") : escape_label(member(source, "central"))) + "\"))");
    std::size_t count = 0;
    mindmap_branches(items(member(source, "branches")), 1, count, lines);
  } else {
    lines.push_back("timeline");
    const std::string title = text_or(member(source, "title"), "");
    if (!title.empty()) lines.push_back("  title " + escape_label_text(title));
    for (const Value* e : items(member(source, "events"))) {
      const std::string date = text_or(member(e, "date"), "");
      const std::string label = text_or(member(e, "label"), "");
      const bool has_date = !js::trim(date).empty(), has_label = !js::trim(label).empty();
      // An event with neither date nor label has nothing to show; one with only a date or only a
      // label is kept.
      if (!has_date && !has_label) continue;
      std::string line = "  ";
      line += has_date ? escape_label(member(e, "date")) : "\u00b7";
      line += " : ";
      if (has_label) {
        // The dereference relies on has_label: a null or absent label became "" above and cannot
        // get here. A milestone "ship" dated "May" gives "  May : ★ ship".
        const std::string text = (is_string(member(e, "kind"), "milestone") ? "\u2605 " : "") + js::to_string(*member(e, "label"));
        line += escape_label_text(text);
      } else {
        line += " ";
      }
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace velbrin::export_
