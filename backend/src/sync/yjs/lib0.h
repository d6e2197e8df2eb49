// lib0 primitives: the byte-level encoding that every Yjs update is built from.
//
// A Cursor reads variable-length integers, byte arrays, UTF-8 strings and `any` values from a
// buffer it does not own. It never throws and never allocates: the first fault (end of data, an
// integer past 2^53 - 1, a string that is not UTF-8, an unknown `any` tag) is remembered, the
// cursor jumps to the end, and every later read returns a zero value. Callers check ok() once per
// unit of work and inside every loop whose bound came from the data, so hostile counts end at the
// first failed read instead of spinning.
//
//   Cursor c(bytes.data(), bytes.size());
//   uint64_t n = c.read_var_uint();
//   StrPiece s = c.read_var_string();
//   if (!c.ok()) return describe(c.error());
//
// A Writer appends the same encodings to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velbrin::sync::yjs {

// Clocks, lengths and client ids are JavaScript numbers on every peer: nothing past 2^53 - 1 is
// representable there, so nothing past it is accepted here.
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

// Nesting limit for `any` values. The reference decoder recurses once per level and fails long
// before this on a real stack; the limit keeps our own recursion bounded.
inline constexpr int kMaxAnyDepth = 512;

enum class DecodeError : uint8_t {
  none,
  end_of_data,
  integer_out_of_range,
  invalid_utf8,
  invalid_any,
  any_too_deep,
  invalid_json,
  unknown_struct,
  unknown_content,
  unknown_type_ref,
  empty_struct,
  clock_out_of_range,
  too_many_structs,
  string_column_overrun,
  trailing_bytes,
};

std::string_view describe(DecodeError e);

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// A string taken from an update: valid UTF-8 bytes, optionally framed by U+FFFD on either side.
// The frame stands for a lone surrogate left where a UTF-16 slice cut a surrogate pair in two; it
// is one UTF-16 unit and is written as U+FFFD, as the reference encoder writes a lone surrogate.
struct StrPiece {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t units = 0;  // UTF-16 length, the frame included
  bool head_fffd = false;
  bool tail_fffd = false;

  size_t encoded_size() const { return size + (head_fffd ? 3 : 0) + (tail_fffd ? 3 : 0); }
  bool equals(std::string_view s) const {
    return !head_fffd && !tail_fffd && size == s.size() &&
           (size == 0 || std::string_view(reinterpret_cast<const char*>(data), size) == s);
  }
};

// Checks that [p, p + n) is UTF-8 as a fatal WHATWG decoder accepts it (no overlong forms, no
// surrogates, nothing past U+10FFFF) and counts its UTF-16 units.
bool utf8_units(const uint8_t* p, size_t n, uint64_t& units);

// UTF-16 units of valid UTF-8: every byte but continuation bytes, and one more per four-byte form.
uint64_t utf8_units_unchecked(const uint8_t* p, size_t n);

// Byte length of the UTF-8 sequence that starts with lead byte b of valid UTF-8.
inline int utf8_sequence_length(uint8_t b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

class Cursor {
 public:
  Cursor() = default;
  Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Cursor(Bytes b) : Cursor(b.data, b.size) {}

  bool ok() const { return err_ == DecodeError::none; }
  DecodeError error() const { return err_; }
  void fail(DecodeError e) {
    if (err_ == DecodeError::none) err_ = e;
    p_ = end_;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  const uint8_t* position() const { return p_; }

  // A cursor over bytes already checked once (the fold's second pass) counts string lengths
  // without checking the UTF-8 again; callers skip their own repeated checks likewise.
  void trust() { trusted_ = true; }
  bool trusted() const { return trusted_; }

  uint8_t read_u8() {
    if (p_ == end_) {
      fail(DecodeError::end_of_data);
      return 0;
    }
    return *p_++;
  }

  uint64_t read_var_uint() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;  // the common one-byte case
    return read_var_uint_slow();
  }

  struct VarInt {
    uint64_t magnitude = 0;
    bool negative = false;  // also set for "negative zero", which the column encodings use
    int64_t value() const { return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude); }
  };
  VarInt read_var_int();

  Bytes read_bytes(uint64_t n) {
    if (n > remaining()) {
      fail(DecodeError::end_of_data);
      return {};
    }
    Bytes b{p_, static_cast<size_t>(n)};
    p_ += n;
    return b;
  }
  Bytes read_var_bytes() { return read_bytes(read_var_uint()); }
  StrPiece read_var_string();

  // Reads one `any` value, checking every tag, length and string; depth counts enclosing levels.
  void skip_any(int depth = 0);

 private:
  uint64_t read_var_uint_slow();

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  DecodeError err_ = DecodeError::none;
  bool trusted_ = false;
};

// Number of bytes write_var_uint uses for n.
inline int var_uint_size(uint64_t n) {
  int k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void write_u8(uint8_t b) { out_.push_back(b); }
  void write_var_uint(uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<uint8_t>(0x80 | (n & 0x7F)));
      n >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(n));
  }
  void write_var_int(int64_t v) {
    bool negative = v < 0;
    uint64_t n = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    write_var_int(n, negative);
  }
  void write_var_int(uint64_t magnitude, bool negative) {
    uint8_t first = static_cast<uint8_t>((magnitude & 0x3F) | (negative ? 0x40 : 0));
    magnitude >>= 6;
    if (magnitude > 0) first |= 0x80;
    out_.push_back(first);
    while (magnitude > 0) {
      uint8_t b = static_cast<uint8_t>(magnitude & 0x7F);
      magnitude >>= 7;
      if (magnitude > 0) b |= 0x80;
      out_.push_back(b);
    }
  }
  void write_bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void write_bytes(Bytes b) { write_bytes(b.data, b.size); }
  void write_var_bytes(Bytes b) {
    write_var_uint(b.size);
    write_bytes(b);
  }
  void write_var_string(const StrPiece& s);
  void write_var_string(std::string_view s) {
    write_var_uint(s.size());
    write_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  std::vector<uint8_t>& buffer() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace velbrin::sync::yjs
