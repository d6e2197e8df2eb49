/*
 * Turns the string, key and JSON fields of both update encodings into the same result shapes, so a
 * caller need not know which version it reads. The version 1 methods return views of the input,
 * while the version 2 methods rebuild JSON in the caller's scratch buffer, and that result lasts
 * only until the buffer is used again. Version 2 first splits the update into columns, after which
 * each read advances only the columns it needs. Failures are remembered rather than thrown, so
 * results count only while ok() holds.
 */
#include "sync/yjs/update_decoder.h"

#include "sync/yjs/json_text.h"

namespace velbrin::sync::yjs {

namespace {

// A legacy JSON entry is the text "undefined" or JSON text. A U+FFFD frame stands for a lone
// surrogate at an end of the text, where JSON allows none.
bool json_entry_valid(const StrPiece& s) {
  if (s.head_fffd || s.tail_fffd) return false;
  return s.equals("undefined") || json_text_valid(s.data, s.size);
}

}  // namespace

// Cuts the next string out of one shared text by its length in UTF-16 units. If a cut falls inside
// a four-byte character, pos_ stays on it and mid_pair_ is set: lengths 1 and 1 over a single
// emoji give a piece with only a tail frame, then one with only a head frame. A zero length
// between the two leaves mid_pair_ set for the next non-empty string.
StrPiece StringColumn::read() {
  uint64_t need = lengths_.read();
  StrPiece s;
  if (err_ != DecodeError::none || !lengths_.cursor().ok()) return s;
  s.units = need;
  if (need > 0 && mid_pair_) {
    s.head_fffd = true;
    pos_ += 4;
    mid_pair_ = false;
    --need;
  }
  s.data = pos_;
  while (need > 0) {
    if (pos_ == end_) {
      err_ = DecodeError::string_column_overrun;
      return {};
    }
    uint8_t b = *pos_;
    if (b < 0x80) {
      ++pos_;
      --need;
      continue;
    }
    int len = utf8_sequence_length(b);
    if (len == 4) {
      if (need == 1) {
        s.tail_fffd = true;
        mid_pair_ = true;
        break;
      }
      need -= 2;
    } else {
      --need;
    }
    pos_ += len;
  }
  s.size = static_cast<size_t>(pos_ - s.data);
  return s;
}

StrPiece V1Decoder::read_json(std::vector<uint8_t>&) {
  StrPiece s = rest_.read_var_string();
  if (rest_.ok() && !rest_.trusted() && !json_text_valid(s.data, s.size)) rest_.fail(DecodeError::invalid_json);
  return s;
}

Bytes V1Decoder::read_json_entries(uint64_t n, std::vector<uint8_t>&) {
  // The view runs from the first length prefix to the end of the last text, so it can be written
  // out again unchanged.
  const uint8_t* start = rest_.position();
  for (uint64_t i = 0; i < n && rest_.ok(); ++i) {
    StrPiece s = rest_.read_var_string();
    if (rest_.ok() && !rest_.trusted() && !json_entry_valid(s)) rest_.fail(DecodeError::invalid_json);
  }
  if (!rest_.ok()) return {};
  return Bytes{start, static_cast<size_t>(rest_.position() - start)};
}

// The order of these reads is the wire layout, and moving one would hand each column the bytes of
// another.
V2Decoder::V2Decoder(Bytes update, std::vector<StrPiece>* keys) : keys_(keys) {
  Cursor c(update);
  c.read_var_uint();  // feature flag, unused by every writer so far
  key_clock_ = IntDiffOptRleColumn(c.read_var_bytes());
  client_ = UintOptRleColumn(Cursor(c.read_var_bytes()));
  left_clock_ = IntDiffOptRleColumn(c.read_var_bytes());
  right_clock_ = IntDiffOptRleColumn(c.read_var_bytes());
  info_ = RleByteColumn(c.read_var_bytes());
  strings_ = StringColumn(c.read_var_bytes());
  parent_info_ = RleByteColumn(c.read_var_bytes());
  type_ref_ = UintOptRleColumn(Cursor(c.read_var_bytes()));
  len_ = UintOptRleColumn(Cursor(c.read_var_bytes()));
  rest_ = Cursor(c.position(), c.remaining());
  // rest_ is a new cursor without c's error, so a header that was cut short has to be recorded
  // here.
  if (!c.ok()) err_ = c.error();
}

DecodeError V2Decoder::error() const {
  // Reports the first error in this fixed order, which need not be the one that happened first.
  for (DecodeError e : {err_, rest_.error(), key_clock_.cursor().error(), client_.cursor().error(),
                        left_clock_.cursor().error(), right_clock_.cursor().error(), info_.cursor().error(),
                        strings_.error(), parent_info_.cursor().error(), type_ref_.cursor().error(),
                        len_.cursor().error()}) {
    if (e != DecodeError::none) return e;
  }
  return DecodeError::none;
}

StrPiece V2Decoder::read_key() {
  int64_t key_clock = key_clock_.read();
  if (key_clock < 0) {
    err_ = DecodeError::integer_out_of_range;
    return {};
  }
  // Compares with keys_read_, not the cache size: on a second pass the cache is already full, and
  // taking a new key from it would skip a strings_ read and shift every later string. Key clocks
  // 0, 1, 0 read two strings and then reuse the first.
  if (static_cast<uint64_t>(key_clock) < keys_read_) return (*keys_)[static_cast<size_t>(key_clock)];
  StrPiece s = strings_.read();
  if (keys_read_ == keys_->size()) keys_->push_back(s);
  ++keys_read_;
  return s;
}

StrPiece V2Decoder::read_json(std::vector<uint8_t>& scratch) {
  scratch.clear();
  any_to_json(rest_, scratch);
  StrPiece s;
  if (!rest_.ok()) return s;
  s.data = scratch.data();
  s.size = scratch.size();
  // JSON text written from an `any` is ASCII apart from string contents, which were checked.
  utf8_units(s.data, s.size, s.units);
  return s;
}

Bytes V2Decoder::read_json_entries(uint64_t n, std::vector<uint8_t>& scratch) {
  scratch.clear();
  Writer w(scratch);
  for (uint64_t i = 0; i < n && strings_.error() == DecodeError::none; ++i) {
    StrPiece s = strings_.read();
    if (strings_.error() != DecodeError::none) break;
    if (!trusted_ && !json_entry_valid(s)) {
      err_ = DecodeError::invalid_json;
      return {};
    }
    // Column strings carry no length prefix of their own, so each is written with one to match the
    // version 1 form.
    w.write_var_string(s);
  }
  if (!ok()) return {};
  return Bytes{scratch.data(), scratch.size()};
}

}  // namespace velbrin::sync::yjs
