/*
 * Turns the text of a seed file into a Seed, and holds the helpers for its date tokens, its
 * plain-text content and quoted messages. parse_seed parses the JSON, splits the top level into
 * its three lists and passes each element to read_trail, read_page or read_pin. These get their
 * fields from record_fields as pointers into the parsed document and convert them through a
 * FieldReader, which knows the path for error messages. The first failure ends the parse, so a
 * caller gets a complete Seed or one error. Date tokens stay plain text until resolve_date_token
 * is called on them.
 */
#include "bin/cli/seed_format.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "json/parse.h"
#include "json/read.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::bin::cli {

namespace {

using nlohmann::json;
namespace vj = velbrin::json;
namespace chrono = std::chrono;

constexpr std::string_view kParseFailure = "failed to parse seed JSON: ";

// The levels above a page document: the file, the pages list and the page itself.
constexpr int kLevelsAboveDoc = 3;

// An empty path stands for the root of the file.
std::string where(const std::string& path) { return path.empty() ? " at the top level" : " at " + path; }

Error at(std::string message, const std::string& path) {
  return Error(std::string(kParseFailure) + message + where(path));
}

// The values of a record's fields in declared order, from its object or positional form; absent
// ones are null pointers. Keys of an object that the record does not list are ignored.
Result<std::vector<const json*>> record_fields(const json& v, std::span<const std::string_view> names,
                                               std::string_view record, const std::string& path) {
  // The pointers lead into `v`, so they are good only while that value lives unchanged.
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(std::string(names[i]));
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    // A positional record may be shorter than the list of names but not longer. A trail given as
    // ["a", "b"] has slug "a" and name "b"; its mode and parent stay null pointers and count as
    // absent.
    if (v.size() > names.size())
      return fail(at(fmt::format("invalid length {}, expected at most {} values for {}", v.size(), names.size(), record),
                     path));
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return fail(at(fmt::format("invalid type: {}, expected {}", vj::describe(v), record), path));
}

// Typed reads of one field value; `p` is null when the field is absent.
class FieldReader {
 public:
  explicit FieldReader(std::string path) : path_(std::move(path)) {}

  Result<std::string> required_string(const json* p, std::string_view name) const {
    // Only an absent field is called missing; a JSON null is present and fails in string_of as a
    // wrong type.
    if (!p) return fail(at(fmt::format("missing field `{}`", name), path_));
    return string_of(*p, name, "a string");
  }
  Result<std::string> string_or(const json* p, std::string_view name, std::string_view fallback) const {
    // The fallback is for an absent field alone. An explicit null is refused, unlike in
    // optional_string.
    if (!p) return std::string(fallback);
    return string_of(*p, name, "a string");
  }
  Result<std::optional<std::string>> optional_string(const json* p, std::string_view name) const {
    // Absent and null mean the same here, which lets a positional record skip a field in the
    // middle by writing null.
    if (!p || p->is_null()) return std::optional<std::string>();
    auto s = string_of(*p, name, "a string or null");
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  Result<std::int64_t> integer_or(const json* p, std::string_view name, std::int64_t fallback) const {
    // Here too the fallback covers absence only: a null is handed to to_i64 like any other value.
    if (!p) return fallback;
    auto n = vj::to_i64(*p);
    if (!n) return fail(at(fmt::format("{} (field `{}`)", n.error().message, name), path_));
    return *n;
  }
  Result<const json*> list(const json* p, std::string_view name) const {
    // An absent list is passed on as a null pointer, which read_list turns into an empty vector.
    if (!p) return static_cast<const json*>(nullptr);
    if (!p->is_array())
      return fail(at(fmt::format("invalid type: {}, expected a sequence (field `{}`)", vj::describe(*p), name), path_));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  Result<std::string> string_of(const json& v, std::string_view name, std::string_view expected) const {
    if (v.is_string()) return v.get<std::string>();
    return fail(at(fmt::format("invalid type: {}, expected {} (field `{}`)", vj::describe(v), expected, name), path_));
  }
  std::string path_;
};

// Whether the value's arrays and objects, counted from `level` for the value itself, go deeper than
// the limit. Walks with its own stack.
bool nests_deeper(const json& root, int level, int limit) {
  // The pending values sit on the heap, so a deeply nested document cannot exhaust the call stack.
  std::vector<std::pair<const json*, int>> stack{{&root, level}};
  while (!stack.empty()) {
    // The pair is copied out, because pop_back destroys the element and the loop below may
    // reallocate the vector.
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // Scalars never count, but an empty array does. With level 1 and limit 2, [[1]] passes, while
    // [[[]]] has its innermost array at depth 3 and is too deep.
    if (depth > limit) return true;
    for (const json& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// The order in these four lists is part of the file format: it fixes the positional form, and the
// reading functions pick their fields by the same indexes. Moving a name means changing both.
constexpr std::array<std::string_view, 3> kSeedFields{"trails", "pages", "pins"};
constexpr std::array<std::string_view, 4> kTrailFields{"slug", "name", "mode", "parent"};
constexpr std::array<std::string_view, 6> kPageFields{"date", "trail", "page_number", "what_matters_now", "content", "doc"};
constexpr std::array<std::string_view, 6> kPinFields{"id", "page_date", "kind", "label", "content", "trail"};

// The fields are checked in declared order, so when several are wrong the first of them is
// reported.
Result<SeedTrail> read_trail(const json& v, const std::string& path) {
  auto f = record_fields(v, kTrailFields, "struct SeedTrail", path);
  if (!f) return fail(f.error());
  FieldReader r(path);
  SeedTrail t;
  auto slug = r.required_string((*f)[0], "slug");
  if (!slug) return fail(slug.error());
  auto name = r.required_string((*f)[1], "name");
  if (!name) return fail(name.error());
  auto mode = r.string_or((*f)[2], "mode", "discrete");
  if (!mode) return fail(mode.error());
  auto parent = r.optional_string((*f)[3], "parent");
  if (!parent) return fail(parent.error());
  t.slug = std::move(*slug);
  t.name = std::move(*name);
  t.mode = std::move(*mode);
  t.parent = std::move(*parent);
  return t;
}

// Neither `content` nor `doc` is required at this stage, and the date is not checked; run_seed
// refuses a page that has neither or whose token does not resolve.
Result<SeedPage> read_page(const json& v, const std::string& path) {
  auto f = record_fields(v, kPageFields, "struct SeedPage", path);
  if (!f) return fail(f.error());
  FieldReader r(path);
  SeedPage p;
  auto date = r.required_string((*f)[0], "date");
  if (!date) return fail(date.error());
  auto trail = r.optional_string((*f)[1], "trail");
  if (!trail) return fail(trail.error());
  auto number = r.integer_or((*f)[2], "page_number", 1);
  if (!number) return fail(number.error());
  auto wmn = r.optional_string((*f)[3], "what_matters_now");
  if (!wmn) return fail(wmn.error());
  auto content = r.optional_string((*f)[4], "content");
  if (!content) return fail(content.error());
  if (const json* doc = (*f)[5]; doc && !doc->is_null()) {
    // The file is level 1, the pages list 2 and the page 3, so the document itself starts at 4 and
    // the limit holds for the file as a whole.
    if (nests_deeper(*doc, kLevelsAboveDoc + 1, kMaxSeedDepth))
      return fail(at(fmt::format("nesting deeper than {} levels (field `doc`)", kMaxSeedDepth), path));
    p.doc = *doc;
  }
  p.date = std::move(*date);
  p.trail = std::move(*trail);
  p.page_number = *number;
  p.what_matters_now = std::move(*wmn);
  p.content = std::move(*content);
  return p;
}

Result<SeedPin> read_pin(const json& v, const std::string& path) {
  auto f = record_fields(v, kPinFields, "struct SeedPin", path);
  if (!f) return fail(f.error());
  FieldReader r(path);
  SeedPin p;
  auto id = r.optional_string((*f)[0], "id");
  if (!id) return fail(id.error());
  auto page_date = r.required_string((*f)[1], "page_date");
  if (!page_date) return fail(page_date.error());
  auto kind = r.string_or((*f)[2], "kind", "note");
  if (!kind) return fail(kind.error());
  auto label = r.required_string((*f)[3], "label");
  if (!label) return fail(label.error());
  auto content = r.optional_string((*f)[4], "content");
  if (!content) return fail(content.error());
  auto trail = r.optional_string((*f)[5], "trail");
  if (!trail) return fail(trail.error());
  p.id = std::move(*id);
  p.page_date = std::move(*page_date);
  p.kind = std::move(*kind);
  p.label = std::move(*label);
  p.content = std::move(*content);
  p.trail = std::move(*trail);
  return p;
}

template <typename T, typename Read>
Result<std::vector<T>> read_list(const json* list, std::string_view name, Read read) {
  std::vector<T> out;
  if (!list) return out;
  out.reserve(list->size());
  // The index goes into the path, so an error in the third page reads "at pages[2]".
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = read((*list)[i], fmt::format("{}[{}]", name, i));
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The zero padding keeps the fixed width that parse_date expects: the year 7 is written as 0007.
std::string format_date(chrono::sys_days day) {
  const chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// "dddd-dd-dd" naming a day that exists, in the years 1 to 9999.
std::optional<chrono::year_month_day> parse_date(std::string_view t) {
  // The length is checked first, since the fixed positions read here and in `digits` exist only in
  // a text of ten bytes.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *y < 1) return std::nullopt;
  const chrono::year_month_day ymd{chrono::year(*y), chrono::month(static_cast<unsigned>(*m)),
                                   chrono::day(static_cast<unsigned>(*d))};
  // Catches what the digits alone do not show, such as month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// A signed 64-bit decimal: an optional sign, then one or more ASCII digits and nothing else.
std::optional<std::int64_t> parse_day_count(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Read as a negative number so that the most negative value fits too.
  std::int64_t v = 0;
  for (char c : s) {
    // Each digit is subtracted, so "12" runs through -1 to -12 and is turned positive at the end.
    // A value beyond 64 bits is refused at the step that overflows.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (!negative) {
    // The most negative value has no positive counterpart, so negating it would overflow.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

Result<Seed> parse_seed(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(std::string(kParseFailure) + "byte-order mark at line 1, column 1 (it is not JSON white space)");
  auto doc = vj::parse_strict(text);
  if (!doc) return fail(std::string(kParseFailure) + doc.error().message);
  // The top level may be positional as well: an array of up to three lists, in the order trails,
  // pages, pins.
  auto f = record_fields(*doc, kSeedFields, "struct Seed", "");
  if (!f) return fail(f.error());
  FieldReader r("");
  Seed seed;
  // All three lists are checked for being arrays before an element is read, so a `pins` of the
  // wrong type is reported ahead of a bad trail.
  auto trails = r.list((*f)[0], "trails");
  if (!trails) return fail(trails.error());
  auto pages = r.list((*f)[1], "pages");
  if (!pages) return fail(pages.error());
  auto pins = r.list((*f)[2], "pins");
  if (!pins) return fail(pins.error());
  auto t = read_list<SeedTrail>(*trails, "trails", read_trail);
  if (!t) return fail(t.error());
  auto p = read_list<SeedPage>(*pages, "pages", read_page);
  if (!p) return fail(p.error());
  auto n = read_list<SeedPin>(*pins, "pins", read_pin);
  if (!n) return fail(n.error());
  seed.trails = std::move(*t);
  seed.pages = std::move(*p);
  seed.pins = std::move(*n);
  return seed;
}

Result<std::string> resolve_date_token(std::string_view token, chrono::sys_days today) {
  const std::string_view t = text::trim(token);
  if (t == "today") return format_date(today);
  if (t.size() >= 3 && t.front() == '-' && t.back() == 'd') {
    // What stands between the leading '-' and the 'd' is the number of days to go back. With today
    // at 2024-03-01, "-1d" gives 2024-02-29; the count may have its own sign, so "--1d" gives
    // 2024-03-02. A count that does not parse falls through to the error for unknown tokens.
    if (auto n = parse_day_count(t.substr(1, t.size() - 2))) {
      static const chrono::sys_days kFirst = chrono::year(1) / 1 / 1;
      static const chrono::sys_days kLast = chrono::year(9999) / 12 / 31;
      std::int64_t day = 0;
      const std::int64_t base = today.time_since_epoch().count();
      // The count can be any 64-bit value, so the subtraction is checked first and the range after
      // it. Only then is the day small enough for the calendar types.
      if (__builtin_sub_overflow(base, *n, &day) || day < kFirst.time_since_epoch().count() ||
          day > kLast.time_since_epoch().count())
        return fail("date token " + quoted(t) + " falls outside the calendar (years 1 to 9999)");
      return format_date(chrono::sys_days(chrono::days(day)));
    }
  }
  // parse_date accepts just the form that format_date writes, so the trimmed text can be returned
  // unchanged.
  if (parse_date(t)) return std::string(t);
  return fail("unrecognized date token: " + quoted(t) + " (expected today / -Nd / YYYY-MM-DD)");
}

Result<std::string> resolve_date_token(std::string_view token) {
  // "today" is the local calendar day, read anew at each call.
  const auto today = parse_date(time::today_local());
  if (!today) return fail(std::string("failed to read today's date"));
  return resolve_date_token(token, chrono::sys_days(*today));
}

json content_to_doc(std::string_view content) {
  json paragraphs = json::array();
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = content.find("\n\n", start);
    const std::string_view piece =
        text::trim(content.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    // Pieces that are empty after trimming make no paragraph: "a", four line breaks and "b" give
    // two paragraphs, not three. A single line break stays inside its text node, and blank content
    // gives a document with an empty list.
    if (!piece.empty()) {
      json text_node = json::object();
      text_node["type"] = "text";
      text_node["text"] = std::string(piece);
      json paragraph = json::object();
      paragraph["type"] = "paragraph";
      paragraph["content"] = json::array();
      paragraph["content"].push_back(std::move(text_node));
      paragraphs.push_back(std::move(paragraph));
    }
    if (sep == std::string_view::npos) break;
    // After a separator at the very end, start equals the length; find and substr both accept
    // that, and the last piece is empty.
    start = sep + 2;
  }
  json doc = json::object();
  doc["type"] = "doc";
  doc["content"] = std::move(paragraphs);
  return doc;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control-character
    // test below. As unsigned values they are copied as they are, which keeps UTF-8 text readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velbrin::bin::cli
