/*
 * Converts JSON values to text, numbers and truth values by the script language's rules. to_number
 * sends strings, and arrays after to_string, through trim and a strict syntax check before
 * strtod_l sees them. stringify and append_string walk a value recursively, each appending to one
 * output string, and both print finite numbers through number_text. decode_at underlies the
 * trimming and the UTF-16 count; it reports a length of at least one byte whatever it meets, so
 * loops over broken UTF-8 still advance.
 */
#include "export/js_values.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sync/yjs/json_text.h"

namespace velbrin::export_::js {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The script language's decimal literal as Number() takes it: [+-]? (digits [. digits?] | . digits)
// ([eE] [+-]? digits)?, and nothing else.
bool is_decimal_literal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // A lone sign, a lone point or an empty text has no digits on either side and fails here, while
  // "5." and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, as in "1px", rejects the whole text. strtod_l alone would stop there and
  // return 1, and it would also take words such as "inf".
  return i == t.size();
}

// Accumulates in a double, so a long literal loses precision instead of wrapping round. "ff" in
// radix 16 goes 15, then 15 * 16 + 15 = 255.
double radix_value(std::string_view digits, int radix) {
  if (digits.empty()) return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  for (char c : digits) {
    // 99 is above every radix passed in, so a character that is neither digit nor letter fails the
    // same test as a digit too large for the radix.
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 99;
    if (d >= radix) return std::numeric_limits<double>::quiet_NaN();
    v = v * radix + d;
  }
  return v;
}

double string_to_number(std::string_view s) {
  const std::string_view t = trim(s);
  if (t.empty()) return 0;
  if (t == "Infinity" || t == "+Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  // A bare "0x" is too short for this branch and a signed "-0x10" does not start with '0'; both go
  // on to the decimal check, which turns them into NaN.
  if (t.size() > 2 && t[0] == '0') {
    const char p = t[1];
    if (p == 'x' || p == 'X') return radix_value(t.substr(2), 16);
    if (p == 'o' || p == 'O') return radix_value(t.substr(2), 8);
    if (p == 'b' || p == 'B') return radix_value(t.substr(2), 2);
  }
  if (!is_decimal_literal(t)) return std::numeric_limits<double>::quiet_NaN();
  // strtod in the C locale: the program's own locale may use another decimal mark. Overflow
  // gives infinity and underflow zero, as the script's reader does.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // The copy supplies the terminating NUL that strtod_l needs and a string_view does not promise.
  const std::string text(t);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// An array index as the script's objects order their keys: "0", or digits without a leading zero
// up to 2^32 - 2.
bool is_index_key(std::string_view k) {
  // The limit of ten digits, the length of 4294967294, also keeps the sum below from overflowing
  // 64 bits.
  if (k.empty() || k.size() > 10 || (k.size() > 1 && k[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : k) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= 4294967294ull;
}

// Expects a key that is_index_key has accepted; the characters are not checked again.
std::uint64_t index_value(std::string_view k) {
  std::uint64_t v = 0;
  for (char c : k) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

void quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Widened as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
    // control character test; they are copied as they are.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          // Byte 0x1b gives the digits 1 and b: 0x1b >> 4 is 1, and 0x1b & 15 is 11.
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void stringify_into(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::Number: out += std::isfinite(v.number) ? number_text(v.number) : "null"; return;
    case Value::Kind::String: quote(out, v.string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        stringify_into(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      // Both lists hold pointers into the object's own members, so ordering the keys copies no
      // values.
      std::vector<std::pair<std::uint64_t, const doc::Member*>> indexed;
      std::vector<const doc::Member*> named;
      for (const doc::Member& m : v.object()) {
        if (is_index_key(m.key)) {
          indexed.emplace_back(index_value(m.key), &m);
        } else {
          named.push_back(&m);
        }
      }
      // Compares the numeric values: "2" comes before "10", which a comparison of the texts would
      // reverse.
      std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      auto put = [&](const doc::Member* m) {
        if (!first) out.push_back(',');
        first = false;
        quote(out, m->key);
        out.push_back(':');
        stringify_into(out, m->value);
      };
      for (const auto& [_, m] : indexed) put(m);
      for (const auto* m : named) put(m);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

bool is_space(char32_t c) {
  // Differs from Unicode White_Space at both ends: U+FEFF is in the set and U+0085 is not.
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // Stays 1 on each failing return below, so a caller steps over one bad byte and tries again at
  // the next. `at` must lie inside the text.
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0xfffd;
  }
  if (at + n > s.size()) return 0xfffd;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes c0
  // 80 decode to 0, below 0x80, and are refused as an overlong form; surrogates are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  length = n;
  return cp;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n;
    const char32_t c = decode_at(s, i, n);
    if (!is_space(c) || (c == 0xfffd && n == 1)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to a possible lead byte, then decodes
    // forwards. For U+3000, e3 80 80, it lands on e3 and drops all three bytes; if the decoded
    // length does not reach `end`, the tail is broken text and stays.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t n;
    const char32_t c = decode_at(s, start, n);
    if (start + n != end || !is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return sync::yjs::js_number_text(v);
}

void append_string(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: out += v.string(); return;
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::Number: out += number_text(v.number); return;
    case Value::Kind::Array: {
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        // A null inside an array leaves its place empty, unlike a null on its own: [1,[2,3],null]
        // becomes "1,2,3,".
        if (!e.is_null()) append_string(out, e);
      }
      return;
    }
    case Value::Kind::Object: out += "[object Object]"; return;
  }
}

std::string to_string(const Value& v) {
  if (v.is_string()) return std::string(v.string());
  std::string out;
  append_string(out, v);
  return out;
}

double to_number(const Value* v) {
  if (!v) return std::numeric_limits<double>::quiet_NaN();
  switch (v->kind) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Bool: return v->boolean ? 1 : 0;
    case Value::Kind::Number: return v->number;
    case Value::Kind::String: return string_to_number(v->string());
    // Goes through the joined text, so [] is "" and gives 0, [5] gives 5, and [1,2] is "1,2" and
    // gives NaN.
    case Value::Kind::Array: return string_to_number(to_string(*v));
    case Value::Kind::Object: return std::numeric_limits<double>::quiet_NaN();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

bool truthy(const Value* v) {
  if (!v) return false;
  switch (v->kind) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v->boolean;
    case Value::Kind::Number: return v->number != 0 && !std::isnan(v->number);
    // Only the empty string is false; "0" and "false" count as true, as do empty arrays and
    // objects below.
    case Value::Kind::String: return v->size != 0;
    default: return true;
  }
}

std::string stringify(const Value& v) {
  std::string out;
  stringify_into(out, v);
  return out;
}

std::string encode_uri(std::string_view s) {
  static constexpr std::string_view kKept = "-_.!~*'();/?:@&=+$,#";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // '%' is not among the kept characters, so text that is already encoded gets encoded again:
    // "%20" becomes "%2520".
    if (alnum || (c < 0x80 && kKept.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    const char32_t c = decode_at(s, i, n);
    units += c >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace velbrin::export_::js
