/*
 * Checks JSON text and produces it from encoded `any` values. The check is a small state machine
 * in json_text_valid that uses JsonScanner for single tokens and a heap stack for open containers.
 * The conversion in any_to_json reads tagged values from a Cursor, recurses into arrays and
 * objects, and appends to the caller's buffer. Its numbers go through js_number_text so that they
 * read as JavaScript would print them. After a failure the buffer may hold half a value, so the
 * cursor must be checked before the text is used.
 */
#include "sync/yjs/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace velbrin::sync::yjs {

namespace {

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each token method moves p past what it accepts. On false, p may stand in the middle of a token,
// so the caller has to give up rather than try another rule.
struct JsonScanner {
  const uint8_t* p;
  const uint8_t* end;

  void ws() {
    while (p < end && is_ws(*p)) ++p;
  }
  bool string() {  // at the opening quote
    ++p;
    while (p < end) {
      uint8_t c = *p++;
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. Bytes from 0x80 up pass unexamined, so
      // this does not check UTF-8.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p == end) return false;
        uint8_t e = *p++;
        if (e == 'u') {
          if (end - p < 4) return false;
          for (int i = 0; i < 4; ++i)
            if (!is_hex(p[i])) return false;
          p += 4;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          // strchr also finds the zero that ends its search string, so a zero byte after the
          // backslash needs the separate test.
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    if (p < end && *p == '-') ++p;
    if (p == end) return false;
    // Nothing may follow a leading zero but a fraction or exponent. For "01" this stops after the
    // 0, and the caller then rejects the 1 as neither a separator nor the end.
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && is_digit(*p)) ++p;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    return true;
  }
  bool literal(std::string_view word) {
    // The size is compared first so that memcmp never reads past end. "trueish" passes here and
    // fails in the caller at the "i".
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  }
};

}  // namespace

bool json_text_valid(const uint8_t* data, size_t n) {
  JsonScanner s{data, data + n};
  std::vector<uint8_t> stack;  // '[' or '{' per open container
  // What the grammar allows next. For {"a":[1]} the states run value, key, value, value, after,
  // after, after; the two closing brackets empty the stack and the text ends there.
  enum class Next { value, key, after } next = Next::value;
  for (;;) {
    s.ws();
    if (next == Next::key) {
      if (s.p == s.end || *s.p != '"' || !s.string()) return false;
      s.ws();
      if (s.p == s.end || *s.p != ':') return false;
      ++s.p;
      next = Next::value;
      continue;
    }
    if (next == Next::value) {
      if (s.p == s.end) return false;
      uint8_t c = *s.p;
      if (c == '{' || c == '[') {
        ++s.p;
        s.ws();
        // An empty container is closed here and is never pushed. This is the one place where a
        // bracket may close without a value before it, so "[1,]" fails: after the comma a value is
        // required.
        if (s.p < s.end && *s.p == (c == '{' ? '}' : ']')) {
          ++s.p;
          next = Next::after;
        } else {
          stack.push_back(c);
          next = c == '{' ? Next::key : Next::value;
        }
        continue;
      }
      bool good = c == '"' ? s.string()
                  : c == 't' ? s.literal("true")
                  : c == 'f' ? s.literal("false")
                  : c == 'n' ? s.literal("null")
                  : (c == '-' || is_digit(c)) ? s.number()
                  : false;
      if (!good) return false;
      next = Next::after;
      continue;
    }
    // after a value
    if (stack.empty()) return s.p == s.end;
    if (s.p == s.end) return false;
    uint8_t top = stack.back();
    uint8_t c = *s.p++;
    if (c == ',') {
      next = top == '{' ? Next::key : Next::value;
    } else if (c == (top == '{' ? '}' : ']')) {
      // The state stays at "after", because the container just closed is itself a finished value
      // of the one around it.
      stack.pop_back();
    } else {
      return false;
    }
  }
}

// Without a precision, to_chars gives the shortest digits that read back as v, which is what
// JavaScript prints too. Those digits are then laid out by its rules: 1234.5 arrives as
// 1.2345e+03, so digits is "12345", k is 5, n is 4, and the point goes after the fourth digit. v
// must be finite, since the code looks for an exponent.
std::string js_number_text(double v) {
  // Covers negative zero as well, which JavaScript prints without a sign.
  if (v == 0) return "0";
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // position of the decimal point relative to the digits
  // Whole numbers up to 21 digits are padded with zeros: 1e20 has n = 21 and is written out, while
  // 1e21 has n = 22 and becomes "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small values stay in plain notation down to 0.000001, where n is -5 and five zeros are
    // added; 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_json_string(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    switch (c) {
      case '"': append(out, "\\\""); break;
      case '\\': append(out, "\\\\"); break;
      case '\b': append(out, "\\b"); break;
      case '\f': append(out, "\\f"); break;
      case '\n': append(out, "\\n"); break;
      case '\r': append(out, "\\r"); break;
      case '\t': append(out, "\\t"); break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.insert(out.end(), esc, esc + 6);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_number(std::vector<uint8_t>& out, double v) {
  // JSON has no notation for NaN or infinity, and js_number_text cannot format them.
  if (!std::isfinite(v)) {
    append(out, "null");
    return;
  }
  append(out, js_number_text(v));
}

// Assembles the value from big-endian bytes whatever the host's order. It always reads eight
// bytes, so callers check the cursor first.
double read_be_double(Bytes b) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | b.data[i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

float read_be_float(Bytes b) {
  uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) bits = (bits << 8) | b.data[i];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// JavaScript orders "array index" keys (canonical decimal below 2^32 - 1) first, numerically.
bool array_index(const StrPiece& key, uint64_t& index) {
  // The largest index, 4294967294, has ten digits; the size limit also keeps v far from overflow.
  // "0" is an index, "07" is an ordinary key.
  if (key.size == 0 || key.size > 10 || (key.data[0] == '0' && key.size > 1)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < key.size; ++i) {
    if (!is_digit(key.data[i])) return false;
    v = v * 10 + (key.data[i] - '0');
  }
  if (v >= 0xFFFFFFFFULL) return false;
  index = v;
  return true;
}

}  // namespace

// Appends one value and leaves c just after it. depth counts the containers around the value and
// bounds the recursion.
void any_to_json(Cursor& c, std::vector<uint8_t>& out, int depth) {
  uint8_t tag = c.read_u8();
  if (!c.ok()) return;
  switch (tag) {
    case 127:  // undefined: only reached at the top level or inside arrays
    case 126: append(out, "null"); return;
    case 121: append(out, "false"); return;
    case 120: append(out, "true"); return;
    case 125: {
      auto v = c.read_var_int();
      if (!c.ok()) return;
      // The encoding keeps the sign apart from the magnitude, so a negative zero can occur; it
      // must not be written as "-0".
      if (v.magnitude == 0) {
        append(out, "0");
      } else {
        if (v.negative) out.push_back('-');
        append(out, std::to_string(v.magnitude));
      }
      return;
    }
    case 124: {
      Bytes b = c.read_bytes(4);
      // Widened before formatting, so the digits are those of the double: a float32 0.1 is written
      // as 0.10000000149011612.
      if (c.ok()) append_number(out, static_cast<double>(read_be_float(b)));
      return;
    }
    case 123: {
      Bytes b = c.read_bytes(8);
      if (c.ok()) append_number(out, read_be_double(b));
      return;
    }
    case 122: {
      Bytes b = c.read_bytes(8);
      if (!c.ok()) return;
      uint64_t bits = 0;
      for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | b.data[i];
      append(out, std::to_string(static_cast<int64_t>(bits)));
      return;
    }
    case 119: {
      StrPiece s = c.read_var_string();
      if (c.ok()) append_json_string(out, s.data, s.size);
      return;
    }
    case 116: {
      Bytes b = c.read_var_bytes();
      if (!c.ok()) return;
      out.push_back('{');
      // The bytes 5 and 255 become {"0":5,"1":255}.
      for (size_t i = 0; i < b.size; ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('"');
        append(out, std::to_string(i));
        append(out, "\":");
        append(out, std::to_string(b.data[i]));
      }
      out.push_back('}');
      return;
    }
    case 117: {
      if (depth >= kMaxAnyDepth) {
        c.fail(DecodeError::any_too_deep);
        return;
      }
      uint64_t n = c.read_var_uint();
      out.push_back('[');
      for (uint64_t i = 0; i < n && c.ok(); ++i) {
        if (i > 0) out.push_back(',');
        any_to_json(c, out, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case 118: {
      if (depth >= kMaxAnyDepth) {
        c.fail(DecodeError::any_too_deep);
        return;
      }
      // Members are collected before anything is written, since a later entry can replace a value
      // and index keys move to the front. Only views of the encoded values are kept until then.
      struct Member {
        StrPiece key;
        Bytes value;  // the encoded value of the last assignment to this key
        bool indexed;
        uint64_t index;
        size_t order;  // first insertion
      };
      std::vector<Member> members;
      std::unordered_map<std::string_view, size_t> slot;
      uint64_t n = c.read_var_uint();
      for (uint64_t i = 0; i < n && c.ok(); ++i) {
        StrPiece key = c.read_var_string();
        const uint8_t* start = c.position();
        // Finds the end of the value and also checks it, including its nesting, before it is
        // accepted as a member.
        c.skip_any(depth + 1);
        if (!c.ok()) return;
        Bytes value{start, static_cast<size_t>(c.position() - start)};
        // Comes after the skip, so the cursor already stands at the next key.
        if (key.equals("__proto__")) continue;  // sets the prototype, never an own property
        std::string_view k(reinterpret_cast<const char*>(key.data), key.size);
        auto [it, fresh] = slot.try_emplace(k, members.size());
        if (!fresh) {
          // Only the value is replaced, so the key keeps its first place. The entries b:1, 1:2,
          // b:3 give {"1":2,"b":3}.
          members[it->second].value = value;
          continue;
        }
        Member m{key, value, false, 0, members.size()};
        m.indexed = array_index(key, m.index);
        members.push_back(m);
      }
      if (!c.ok()) return;
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        if (a.indexed != b.indexed) return a.indexed;
        if (a.indexed) return a.index < b.index;
        return a.order < b.order;
      });
      out.push_back('{');
      bool first = true;
      for (const Member& m : members) {
        // Looks at the tag of the last assignment, so a final undefined also removes an earlier
        // value. Since members can drop out, the comma depends on first and not on the position.
        if (m.value.size > 0 && m.value.data[0] == 127) continue;  // undefined members vanish
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, m.key.data, m.key.size);
        out.push_back(':');
        // A cursor of its own, because c is already past the whole object. Errors in sub are not
        // passed on; skip_any has walked the same bytes under the same depth limit.
        Cursor sub(m.value);
        any_to_json(sub, out, depth + 1);
      }
      out.push_back('}');
      return;
    }
    default:
      c.fail(DecodeError::invalid_any);
  }
}

}  // namespace velbrin::sync::yjs
