// The two update encodings as sibling decoders with one method set, so that the struct reader
// (block.h) is written once for both. Version 1 keeps every field in one byte stream; version 2
// moves clients, clocks, infos, strings, parent infos, type refs and lengths into column
// decoders and keeps the rest (section headers, `any` values, byte arrays, delete set) in a
// rest stream.
//
// Both are plain values: copying one captures its position, which is how the fold returns to a
// client's section after indexing the whole update (the key cache of version 2 is shared by
// pointer and only ever grows).
#pragma once

#include <cstdint>
#include <vector>

#include "sync/yjs/columns.h"
#include "sync/yjs/lib0.h"

namespace velbrin::sync::yjs {

struct Id {
  uint64_t client = 0;
  uint64_t clock = 0;
};

class V1Decoder {
 public:
  V1Decoder() = default;
  explicit V1Decoder(Bytes update) : rest_(update) {}

  bool ok() const { return rest_.ok(); }
  DecodeError error() const { return rest_.error(); }
  void fail(DecodeError e) { rest_.fail(e); }
  void trust() { rest_.trust(); }
  Cursor& rest() { return rest_; }

  uint64_t read_client() { return rest_.read_var_uint(); }
  uint8_t read_info() { return rest_.read_u8(); }
  Id read_left_id() { return read_id(); }
  Id read_right_id() { return read_id(); }
  StrPiece read_string() { return rest_.read_var_string(); }
  bool read_parent_info() { return rest_.read_var_uint() == 1; }
  uint64_t read_type_ref() { return rest_.read_var_uint(); }
  uint64_t read_len() { return rest_.read_var_uint(); }
  StrPiece read_key() { return rest_.read_var_string(); }
  // An embed or format value: JSON text, checked as JSON.parse would check it.
  StrPiece read_json(std::vector<uint8_t>& scratch);
  // The entries of legacy JSON content, each "undefined" or JSON text, as their version 1
  // encoding (a run of strings): a view of the input here.
  Bytes read_json_entries(uint64_t n, std::vector<uint8_t>& scratch);

  void reset_ds() {}
  uint64_t read_ds_clock() { return rest_.read_var_uint(); }
  uint64_t read_ds_len() { return rest_.read_var_uint(); }

 private:
  Id read_id() {
    Id id;
    id.client = rest_.read_var_uint();
    id.clock = rest_.read_var_uint();
    return id;
  }

  Cursor rest_;
};

class V2Decoder {
 public:
  V2Decoder() = default;
  // Reads the header and the columns; keys is the cache of format keys and element names.
  V2Decoder(Bytes update, std::vector<StrPiece>* keys);

  bool ok() const { return error() == DecodeError::none; }
  DecodeError error() const;
  void fail(DecodeError e) {
    if (err_ == DecodeError::none) err_ = e;
  }
  void trust() {
    rest_.trust();
    trusted_ = true;
  }
  Cursor& rest() { return rest_; }

  uint64_t read_client() { return client_.read(); }
  uint8_t read_info() { return info_.read(); }
  Id read_left_id() { return Id{client_.read(), clock(left_clock_.read())}; }
  Id read_right_id() { return Id{client_.read(), clock(right_clock_.read())}; }
  StrPiece read_string() { return strings_.read(); }
  bool read_parent_info() { return parent_info_.read() == 1; }
  uint64_t read_type_ref() { return type_ref_.read(); }
  uint64_t read_len() { return len_.read(); }
  StrPiece read_key();
  StrPiece read_json(std::vector<uint8_t>& scratch);
  Bytes read_json_entries(uint64_t n, std::vector<uint8_t>& scratch);

  void reset_ds() { ds_value_ = 0; }
  uint64_t read_ds_clock() {
    ds_value_ += rest_.read_var_uint();
    return ds_value_;
  }
  uint64_t read_ds_len() {
    uint64_t len = rest_.read_var_uint() + 1;
    ds_value_ += len;
    return len;
  }

 private:
  uint64_t clock(int64_t v) {
    if (v < 0 || static_cast<uint64_t>(v) > kMaxSafeInteger) {
      err_ = DecodeError::clock_out_of_range;
      return 0;
    }
    return static_cast<uint64_t>(v);
  }

  Cursor rest_;
  IntDiffOptRleColumn key_clock_;
  UintOptRleColumn client_;
  IntDiffOptRleColumn left_clock_;
  IntDiffOptRleColumn right_clock_;
  RleByteColumn info_;
  StringColumn strings_;
  RleByteColumn parent_info_;
  UintOptRleColumn type_ref_;
  UintOptRleColumn len_;
  std::vector<StrPiece>* keys_ = nullptr;
  size_t keys_read_ = 0;  // keys this decoder has met so far; keys_ may hold more from a first pass
  uint64_t ds_value_ = 0;
  DecodeError err_ = DecodeError::none;
  bool trusted_ = false;
};

}  // namespace velbrin::sync::yjs
