#include "json/write.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace velbrin::json {

namespace {

// The writer walks the tree twice: once to count the exact output size, once to write into a
// buffer reserved to that size. Payloads carry whole documents as one string value, so the
// string scan is the hot path: runs of bytes that need no escape are found eight at a time and
// copied in one piece. The bytes written are exactly those of nlohmann's compact dump with
// ensure_ascii off and invalid UTF-8 replaced; strings that are not valid UTF-8, floating-point
// numbers, binary values and discarded values are handed to nlohmann itself, so its rules for
// those rare cases stay the only ones.

// Counts (kWrite false) or appends (kWrite true).
template <bool kWrite>
struct Out {
  std::string* s = nullptr;
  std::size_t n = 0;
  void put(char c) {
    if constexpr (kWrite) s->push_back(c);
    else ++n;
  }
  void put(const char* p, std::size_t len) {
    if constexpr (kWrite) s->append(p, len);
    else n += len;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// True when one of the eight bytes is below 0x20, '"', '\\' or has its high bit set.
inline bool needs_attention(std::uint64_t w) {
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHigh)) != 0;
}

// Length of the well-formed UTF-8 sequence starting at p (first byte >= 0x80), or 0 when the
// bytes there are not one: overlong forms, surrogates, values above U+10FFFF and truncated
// sequences are all refused, as the replacing dump refuses them.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Writes s as a JSON string; false (with nothing written) when s is not valid UTF-8.
template <bool kWrite>
bool put_string(Out<kWrite>& out, const std::string& s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  // Validate first so that a refused string leaves no partial output behind.
  for (const unsigned char* p = begin; p < end;) {
    if (p + 8 <= end) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHigh) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = utf8_sequence(p, end);
    if (len == 0) return false;
    p += len;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  const unsigned char* run = begin;
  for (const unsigned char* p = begin; p < end;) {
    if (p + 8 <= end) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_attention(w)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;  // non-ASCII bytes are written unchanged, as is DEL
      continue;
    }
    out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out.put("\\\"", 2); break;
      case '\\': out.put("\\\\", 2); break;
      case '\b': out.put("\\b", 2); break;
      case '\t': out.put("\\t", 2); break;
      case '\n': out.put("\\n", 2); break;
      case '\f': out.put("\\f", 2); break;
      case '\r': out.put("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(esc, 6);
      }
    }
    run = ++p;
  }
  out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.put('"');
  return true;
}

template <typename J>
std::string nlohmann_dump(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <typename J, bool kWrite>
void put_string_or_replaced(Out<kWrite>& out, const std::string& s) {
  if (!put_string(out, s)) out.put(nlohmann_dump(J(s)));
}

template <typename J, bool kWrite>
void put_value(Out<kWrite>& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: out.put("null", 4); return;
    case value_t::boolean:
      if (v.template get<bool>()) out.put("true", 4);
      else out.put("false", 5);
      return;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      char buf[24];
      const auto r = v.type() == value_t::number_integer
                         ? std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>())
                         : std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.put(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
    case value_t::string: put_string_or_replaced<J>(out, v.template get_ref<const std::string&>()); return;
    case value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.put(',');
        first = false;
        put_value<J>(out, e);
      }
      out.put(']');
      return;
    }
    case value_t::object: {
      out.put('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.put(',');
        first = false;
        put_string_or_replaced<J>(out, it.key());
        out.put(':');
        put_value<J>(out, it.value());
      }
      out.put('}');
      return;
    }
    case value_t::number_float:
    case value_t::binary:
    case value_t::discarded:
      out.put(nlohmann_dump(v));
      return;
  }
}

template <typename J>
std::string dump(const J& v) {
  Out<false> count;
  put_value<J>(count, v);
  std::string text;
  text.reserve(count.n);
  Out<true> write{&text};
  put_value<J>(write, v);
  return text;
}

}  // namespace

// nlohmann::json keeps object members in a std::map<std::string, ...>; std::string compares
// through char_traits<char>, which orders characters as unsigned char, i.e. by byte value.
std::string dump_compact_sorted(const nlohmann::json& v) { return dump(v); }

std::string dump_compact(const nlohmann::ordered_json& v) { return dump(v); }

}  // namespace velbrin::json
