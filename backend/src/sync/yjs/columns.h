// The column decoders of the version 2 update format. Each column is a byte array of its own;
// run-length forms may repeat one value without consuming bytes, so the struct reader bounds the
// number of reads it makes (see update_decoder.h).
#pragma once

#include <cstdint>

#include "sync/yjs/lib0.h"

namespace velbrin::sync::yjs {

// Byte values with run lengths; the last value of the column repeats for ever.
class RleByteColumn {
 public:
  RleByteColumn() = default;
  explicit RleByteColumn(Bytes b) : c_(b) {}
  uint8_t read() {
    if (count_ == 0) {
      value_ = c_.read_u8();
      count_ = c_.at_end() ? UINT64_MAX : c_.read_var_uint() + 1;
    }
    --count_;
    return value_;
  }
  const Cursor& cursor() const { return c_; }

 private:
  Cursor c_;
  uint8_t value_ = 0;
  uint64_t count_ = 0;
};

// Unsigned values; a negative sign marks a value followed by its repeat count.
class UintOptRleColumn {
 public:
  UintOptRleColumn() = default;
  explicit UintOptRleColumn(Cursor c) : c_(c) {}
  uint64_t read() {
    if (count_ == 0) {
      auto v = c_.read_var_int();
      value_ = v.magnitude;
      count_ = v.negative ? c_.read_var_uint() + 2 : 1;
    }
    --count_;
    return value_;
  }
  const Cursor& cursor() const { return c_; }

 private:
  Cursor c_;
  uint64_t value_ = 0;
  uint64_t count_ = 0;
};

// Signed differences with optional run lengths: each read adds the current difference.
class IntDiffOptRleColumn {
 public:
  IntDiffOptRleColumn() = default;
  explicit IntDiffOptRleColumn(Bytes b) : c_(b) {}
  int64_t read() {
    if (count_ == 0) {
      auto v = c_.read_var_int();
      int64_t encoded = v.value();
      diff_ = encoded >> 1;  // floor division by two, as the encoder doubled the difference
      count_ = (v.magnitude & 1) ? c_.read_var_uint() + 2 : 1;
    }
    value_ += diff_;
    // Each step adds at most 2^53; stopping well inside int64 keeps the sum defined.
    if (value_ > (int64_t{1} << 60) || value_ < -(int64_t{1} << 60)) c_.fail(DecodeError::integer_out_of_range);
    --count_;
    return value_;
  }
  const Cursor& cursor() const { return c_; }

 private:
  Cursor c_;
  int64_t value_ = 0;
  int64_t diff_ = 0;
  uint64_t count_ = 0;
};

// All strings of the update concatenated, then their UTF-16 lengths as a UintOptRle column.
// Slices are cut by UTF-16 units; a cut inside a surrogate pair leaves a lone surrogate on each
// side, which StrPiece carries as a U+FFFD frame.
class StringColumn {
 public:
  StringColumn() = default;
  explicit StringColumn(Bytes b) {
    Cursor c(b);
    StrPiece all = c.read_var_string();
    pos_ = all.data;
    end_ = all.data + all.size;
    lengths_ = UintOptRleColumn(c);
    err_ = c.error();
  }
  StrPiece read();
  DecodeError error() const { return err_ != DecodeError::none ? err_ : lengths_.cursor().error(); }

 private:
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool mid_pair_ = false;  // the previous slice ended after the high half of the pair at pos_
  UintOptRleColumn lengths_;
  DecodeError err_ = DecodeError::none;
};

}  // namespace velbrin::sync::yjs
