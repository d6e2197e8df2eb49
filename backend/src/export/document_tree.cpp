/*
 * Parses JSON text into Value and Member records held in an arena, without recursion. Open
 * containers wait on frames_ and finished values on pending_; when a container ends, its run of
 * pending values moves into the arena and the container itself becomes one pending value of its
 * parent. Strings without escapes are read as views of the input, so the input has to outlive the
 * tree. Each parse starts by clearing the arena, which ends the life of earlier results. object()
 * and array() build nodes by hand in the same arena.
 */
#include "export/document_tree.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

namespace velbrin::export_::doc {
namespace {

constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kLargestBlock = 1024 * 1024;
constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;  // what clear() keeps of the arena

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is not a surrogate; the caller replaces those first. U+00E5 gives 0xC3
// 0xA5.
void put_utf8(std::vector<char>& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  // `at` must be inside the text. An ASCII byte also answers 0, so callers handle bytes below 0x80
  // themselves.
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. 0xC1 0x81
  // decodes to 0x41, below 0x80, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// A key repeated in one object: the first place keeps the last value, the later places go.
std::size_t merge_repeated_keys(Member* m, std::size_t n) {
  bool repeated = false;
  // Up to 16 members cost at most 120 comparisons and no map; larger objects use a map so that the
  // check does not grow with the square of the size.
  if (n <= 16) {
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = m[i].key == m[j].key;
  } else {
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < n && !repeated; ++i) repeated = !seen.emplace(m[i].key, i).second;
  }
  if (!repeated) return n;
  // Compacts in place: `kept` never passes i, so no member is overwritten before it is read.
  // {"a":1,"b":2,"a":3} becomes a = 3, b = 2 and the answer is 2.
  std::unordered_map<std::string_view, std::size_t> first;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = first.emplace(m[i].key, kept);
    if (fresh) {
      m[kept++] = m[i];
    } else {
      m[it->second].value = m[i].value;
    }
  }
  return kept;
}

}  // namespace

Tree::Tree() = default;
Tree::~Tree() = default;

// Hands out raw memory from the current block, then from later blocks kept by clear(), then from a
// new one. Nothing is freed singly.
void* Tree::allocate(std::size_t bytes, std::size_t align) {
  for (;;) {
    if (block_ < blocks_.size()) {
      Block& b = blocks_[block_];
      // Rounds up to the alignment, which must be a power of two: used_ 13 with align 8 gives (13
      // + 7) & ~7 = 16.
      const std::size_t at = (used_ + align - 1) & ~(align - 1);
      if (at + bytes <= b.size) {
        used_ = at + bytes;
        return b.bytes.get() + at;
      }
      if (block_ + 1 < blocks_.size()) {
        ++block_;
        used_ = 0;
        continue;
      }
    }
    std::size_t size = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, blocks_.back().size * 2);
    // A request larger than the usual size gets a block of its own size, with room for alignment,
    // so the next pass of the loop succeeds.
    if (size < bytes + align) size = bytes + align;
    // Growing the vector moves only the Block records, not the bytes they own, so pointers already
    // handed out stay good.
    blocks_.push_back(Block{std::make_unique<std::byte[]>(size), size});
    block_ = blocks_.size() - 1;
    used_ = 0;
  }
}

void Tree::clear() {
  // Keeps leading blocks while they fit in 4 MiB. With usual growth (64, 128, 256, 512 KiB, then 1
  // MiB each) that is seven blocks, 4032 KiB.
  std::size_t kept = 0, n = 0;
  while (n < blocks_.size() && kept + blocks_[n].size <= kKeptBytes) kept += blocks_[n++].size;
  // The first block stays even when it alone is over the limit.
  blocks_.resize(std::max<std::size_t>(n, blocks_.empty() ? 0 : 1));
  block_ = 0;
  used_ = 0;
}

// The memory is uninitialised: callers construct each element with placement new, and no
// destructor is run for it. Zero elements give null and use no arena space.
Value* Tree::values(std::size_t n) { return n ? static_cast<Value*>(allocate(n * sizeof(Value), alignof(Value))) : nullptr; }

Member* Tree::members(std::size_t n) {
  return n ? static_cast<Member*>(allocate(n * sizeof(Member), alignof(Member))) : nullptr;
}

std::string_view Tree::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// A shallow copy: nested items and text are shared with the originals, which must live as long as
// this node. Repeated keys are not merged here, unlike in parse().
Value Tree::object(std::span<const Member> m) {
  Member* out = members(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) new (out + i) Member(m[i]);
  Value v;
  v.kind = Value::Kind::Object;
  v.members = out;
  v.size = m.size();
  return v;
}

Value Tree::array(std::span<const Value> a) {
  Value* out = values(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) new (out + i) Value(a[i]);
  Value v;
  v.kind = Value::Kind::Array;
  v.items = out;
  v.size = a.size();
  return v;
}

// Answers null for malformed text, and the previous tree is gone even then. `s` must not point
// into this tree's own arena, which is about to be reused.
const Value* Tree::parse(std::string_view s) {
  clear();
  pending_.clear();
  frames_.clear();
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };

  // A string at s[i] == '"'; on success i is past its closing quote.
  auto read_string = [&](std::string_view& out) -> bool {
    const std::size_t start = ++i;
    bool escaped = false;
    for (;;) {
      if (i >= s.size()) return false;
      const char c = s[i];
      if (c == '"') break;
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // Steps over the escaped character so that \" does not end the string; the second pass
        // checks the escape. A backslash at the very end puts i past the size, which the test
        // above catches.
        i += 2;
        continue;
      }
      if (u < 0x80) {
        ++i;
        continue;
      }
      const std::size_t n = utf8_length(s, i);
      if (n == 0) return false;
      i += n;
    }
    const std::size_t end = i++;
    if (!escaped) {
      out = s.substr(start, end - start);
      return true;
    }
    text_.clear();
    for (std::size_t j = start; j < end;) {
      if (s[j] != '\\') {
        text_.push_back(s[j++]);
        continue;
      }
      if (j + 1 >= end) return false;
      const char e = s[j + 1];
      j += 2;
      switch (e) {
        case '"': text_.push_back('"'); break;
        case '\\': text_.push_back('\\'); break;
        case '/': text_.push_back('/'); break;
        case 'b': text_.push_back('\b'); break;
        case 'f': text_.push_back('\f'); break;
        case 'n': text_.push_back('\n'); break;
        case 'r': text_.push_back('\r'); break;
        case 't': text_.push_back('\t'); break;
        case 'u': {
          auto unit = [&](std::size_t at) -> int {
            // All four digits must come before the closing quote.
            if (at + 4 > end) return -1;
            int v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
              const int h = hex_value(s[at + k]);
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            return v;
          };
          const int u1 = unit(j);
          if (u1 < 0) return false;
          j += 4;
          char32_t cp = static_cast<char32_t>(u1);
          if (u1 >= 0xd800 && u1 <= 0xdbff && j + 1 < end && s[j] == '\\' && s[j + 1] == 'u') {
            const int u2 = unit(j + 2);
            if (u2 >= 0xdc00 && u2 <= 0xdfff) {
              cp = 0x10000 + ((static_cast<char32_t>(u1) - 0xd800) << 10) + (static_cast<char32_t>(u2) - 0xdc00);
              j += 6;
            }
          }
          // A lone surrogate has no UTF-8 form: it reads as U+FFFD, as an encoder writes it.
          if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
          put_utf8(text_, cp);
          break;
        }
        default:
          return false;
      }
    }
    // text_ is reused by the next escaped string, so the result moves to the arena.
    out = copy(std::string_view(text_.data(), text_.size()));
    return true;
  };

  auto read_number = [&](Value& v) -> bool {
    const std::size_t start = i;
    if (s[i] == '-') ++i;
    if (i >= s.size()) return false;
    // A leading zero stands alone: "01" stops after the 0, and the leftover 1 is refused by the
    // step after the value.
    if (s[i] == '0') {
      ++i;
    } else if (is_digit(s[i])) {
      while (i < s.size() && is_digit(s[i])) ++i;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !is_digit(s[i])) return false;
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !is_digit(s[i])) return false;
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    v.kind = Value::Kind::Number;
    const char* first = s.data() + start;
    const char* last = s.data() + i;
    // from_chars needs no terminator and ignores the process locale.
    auto [ptr, ec] = std::from_chars(first, last, v.number);
    if (ec == std::errc::result_out_of_range || ptr != last) {
      // Beyond a double's range: infinity or zero, as the script's reader has it.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      // strtod_l needs a terminated copy. The "C" locale keeps '.' as the decimal point whatever
      // the process has set; 1e400 becomes infinity.
      const std::string text(first, last);
      v.number = strtod_l(text.c_str(), nullptr, c_locale);
    }
    return true;
  };

  // Folds the values pending since the container opened into one. The key comes from the frame,
  // because `key` has been overwritten by any keys inside.
  auto close = [&]() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Value v;
    const std::size_t n = pending_.size() - f.start;
    if (f.object) {
      Member* m = members(n);
      for (std::size_t k = 0; k < n; ++k) new (m + k) Member(pending_[f.start + k]);
      v.kind = Value::Kind::Object;
      v.members = m;
      v.size = merge_repeated_keys(m, n);
    } else {
      Value* a = values(n);
      for (std::size_t k = 0; k < n; ++k) new (a + k) Value(pending_[f.start + k].value);
      v.kind = Value::Kind::Array;
      v.items = a;
      v.size = n;
    }
    pending_.resize(f.start);
    pending_.push_back(Member{f.key, v});
  };

  std::string_view key;  // the key the next value goes under (in an object)
  skip_ws();
  for (;;) {
    // A value.
    if (i >= s.size()) return nullptr;
    const char c = s[i];
    if (c == '{' || c == '[') {
      // Checked before the push, so exactly kMaxDepth containers may be open at once.
      if (frames_.size() >= kMaxDepth) return nullptr;
      frames_.push_back(Frame{pending_.size(), c == '{', key});
      ++i;
      skip_ws();
      const char closer = c == '{' ? '}' : ']';
      // Only here may a container end without a value. After a comma a value or key must follow,
      // so "[]" is accepted and "[1,]" is not.
      if (i < s.size() && s[i] == closer) {
        ++i;
        close();
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"' || !read_string(key)) return nullptr;
        skip_ws();
        if (i >= s.size() || s[i] != ':') return nullptr;
        ++i;
        skip_ws();
        continue;
      } else {
        key = {};
        continue;
      }
    } else {
      Value v;
      if (c == '"') {
        std::string_view text;
        if (!read_string(text)) return nullptr;
        v = Value::of_string(text);
      } else if (s.substr(i, 4) == "true") {
        v = Value::of_bool(true);
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        v = Value::of_bool(false);
        i += 5;
      } else if (s.substr(i, 4) == "null") {
        i += 4;
      } else if (!read_number(v)) {
        return nullptr;
      }
      pending_.push_back(Member{key, v});
    }
    // After a value: the next one of its container, or the container's end.
    for (;;) {
      skip_ws();
      if (frames_.empty()) {
        // Only white space may follow the root value.
        if (i != s.size() || pending_.size() != 1) return nullptr;
        Value* root = values(1);
        new (root) Value(pending_.front().value);
        return root;
      }
      if (i >= s.size()) return nullptr;
      const bool object = frames_.back().object;
      if (s[i] == (object ? '}' : ']')) {
        ++i;
        // The closed container is now a finished value itself, so the loop goes round again; "]]"
        // unwinds here without returning to the value step.
        close();
        continue;
      }
      if (s[i] != ',') return nullptr;
      ++i;
      skip_ws();
      if (object) {
        if (i >= s.size() || s[i] != '"' || !read_string(key)) return nullptr;
        skip_ws();
        if (i >= s.size() || s[i] != ':') return nullptr;
        ++i;
        skip_ws();
      } else {
        key = {};
      }
      // Back to the outer loop, with i at the next value and `key` set for it.
      break;
    }
  }
}

}  // namespace velbrin::export_::doc
