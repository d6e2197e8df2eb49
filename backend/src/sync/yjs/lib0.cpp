/*
 * Implements the slower parts of the Cursor and Writer primitives: variable-length integers,
 * strings, tagged `any` values, and the counting of UTF-16 units in UTF-8 text. A read that goes
 * wrong records its reason through fail and returns a zero or empty value. Such a value looks like
 * a real one, so callers must test ok() before relying on it.
 */
#include "sync/yjs/lib0.h"

#include <cstring>

namespace velbrin::sync::yjs {

// The switch has no default, so compilers can warn when a new enumerator lacks a text; the last
// return serves values outside the enum.
std::string_view describe(DecodeError e) {
  switch (e) {
    case DecodeError::none: return "no error";
    case DecodeError::end_of_data: return "unexpected end of data";
    case DecodeError::integer_out_of_range: return "integer out of range";
    case DecodeError::invalid_utf8: return "string is not valid UTF-8";
    case DecodeError::invalid_any: return "unknown value tag";
    case DecodeError::any_too_deep: return "value nested too deeply";
    case DecodeError::invalid_json: return "embedded JSON is malformed";
    case DecodeError::unknown_struct: return "unknown struct kind";
    case DecodeError::unknown_content: return "unknown content kind";
    case DecodeError::unknown_type_ref: return "unknown shared type";
    case DecodeError::empty_struct: return "struct of length zero";
    case DecodeError::clock_out_of_range: return "clock out of range";
    case DecodeError::too_many_structs: return "more structs than the input can hold";
    case DecodeError::string_column_overrun: return "string column too short";
    case DecodeError::trailing_bytes: return "trailing bytes after the delete set";
  }
  return "unknown error";
}

// Validates and counts in one pass. units is written only on success.
bool utf8_units(const uint8_t* p, size_t n, uint64_t& units) {
  const uint8_t* end = p + n;
  uint64_t count = 0;
  while (p < end) {
    // Eight ASCII bytes at a time: most text in a document is ASCII.
    while (end - p >= 8) {
      uint64_t w;
      // memcpy because p need not be aligned. The mask tests the top bit of all eight bytes at
      // once, and a non-ASCII byte sends the block to the one-sequence path below.
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
      count += 8;
    }
    if (p == end) break;
    uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      ++count;
      continue;
    }
    size_t left = static_cast<size_t>(end - p);
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the final
    // rejection along with stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      ++count;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (left < 3) return false;
      // Only the second byte has a narrower range. After 0xE0 it starts at 0xA0, as anything lower
      // would encode a character that fits in two bytes.
      uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no UTF-16 surrogates
      if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return false;
      p += 3;
      ++count;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (left < 4) return false;
      uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
      if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      p += 4;
      count += 2;  // a surrogate pair in UTF-16
    } else {
      return false;
    }
  }
  units = count;
  return true;
}

// Counts one unit for each byte that is not a continuation and one more for each four-byte lead:
// C3 A9 gives 1, F0 9F 98 80 gives 2. The result is right only for valid UTF-8.
uint64_t utf8_units_unchecked(const uint8_t* p, size_t n) {
  uint64_t units = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    units += (b & 0xC0) != 0x80;
    units += b >= 0xF0;
  }
  return units;
}

// Seven bits per byte, lowest first, with the top bit meaning that more follow: AC 02 is 44 + (2
// << 7) = 300.
uint64_t Cursor::read_var_uint_slow() {
  uint64_t num = 0;
  int shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) {
      fail(DecodeError::end_of_data);
      return 0;
    }
    uint8_t b = *p_++;
    uint64_t bits = b & 0x7F;
    // Below this shift no bit can be lost, so the range test sees the true value. Later bytes may
    // only be zero padding, and the loop bound limits how many there can be.
    if (shift < 56) {
      num |= bits << shift;
    } else if (bits != 0) {
      break;
    }
    if (num > kMaxSafeInteger) break;
    if (b < 0x80) return num;
    shift += 7;
  }
  fail(DecodeError::integer_out_of_range);
  return 0;
}

// The first byte has room for six value bits beside the sign (0x40) and the continuation bit: E4
// 01 is 36 + (1 << 6) = 100, negative. The sign is returned separately because a negative zero
// carries meaning: UintOptRleColumn reads it as a repeated zero.
Cursor::VarInt Cursor::read_var_int() {
  VarInt v;
  if (p_ == end_) {
    fail(DecodeError::end_of_data);
    return v;
  }
  uint8_t b = *p_++;
  v.magnitude = b & 0x3F;
  v.negative = (b & 0x40) != 0;
  if (b < 0x80) return v;
  int shift = 6;
  for (int i = 0; i < 9; ++i) {
    if (p_ == end_) {
      fail(DecodeError::end_of_data);
      return {};
    }
    b = *p_++;
    uint64_t bits = b & 0x7F;
    if (shift < 56) {
      v.magnitude |= bits << shift;
    } else if (bits != 0) {
      break;
    }
    if (v.magnitude > kMaxSafeInteger) break;
    if (b < 0x80) return v;
    shift += 7;
  }
  fail(DecodeError::integer_out_of_range);
  return {};
}

StrPiece Cursor::read_var_string() {
  Bytes b = read_var_bytes();
  StrPiece s;
  if (!ok()) return s;
  // With trusted_ set the bytes are counted but not validated, so the flag is only right for text
  // already known to be valid UTF-8.
  if (trusted_) {
    s.units = utf8_units_unchecked(b.data, b.size);
  } else if (!utf8_units(b.data, b.size, s.units)) {
    fail(DecodeError::invalid_utf8);
    return {};
  }
  s.data = b.data;
  s.size = b.size;
  return s;
}

// Moves past one value without building it, yet still checks tags, lengths, strings and nesting.
// Callers use the distance moved to keep the encoded bytes as a view.
void Cursor::skip_any(int depth) {
  uint8_t tag = read_u8();
  if (!ok()) return;
  switch (tag) {
    case 127:  // undefined
    case 126:  // null
    case 121:  // false
    case 120:  // true
      return;
    case 125:  // integer
      read_var_int();
      return;
    case 124:  // float32
      read_bytes(4);
      return;
    case 123:  // float64
    case 122:  // bigint64
      read_bytes(8);
      return;
    case 119:  // string
      read_var_string();
      return;
    case 118:  // object
    case 117: {  // array
      if (depth >= kMaxAnyDepth) {
        fail(DecodeError::any_too_deep);
        return;
      }
      uint64_t n = read_var_uint();
      // n is not checked against the bytes left; each value needs at least its tag, so a count
      // that is too large ends with an error at the end of the data.
      for (uint64_t i = 0; i < n && ok(); ++i) {
        if (tag == 118) read_var_string();
        skip_any(depth + 1);
      }
      return;
    }
    case 116:  // Uint8Array
      read_var_bytes();
      return;
    default:
      fail(DecodeError::invalid_any);
  }
}

void Writer::write_var_string(const StrPiece& s) {
  static constexpr uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};
  // The size goes first and must include three bytes for each U+FFFD frame: "a" with a head frame
  // is announced as 4 bytes.
  write_var_uint(s.encoded_size());
  if (s.head_fffd) write_bytes(kReplacement, 3);
  write_bytes(s.data, s.size);
  if (s.tail_fffd) write_bytes(kReplacement, 3);
}

}  // namespace velbrin::sync::yjs
