/*
 * Decodes one struct of an update into a Block and encodes a Block as version 1 bytes. read_block
 * asks the decoder for every field, so one parse serves both V1Decoder and V2Decoder. What it
 * stores are mostly views into the update or the scratch buffer, which must therefore outlive the
 * block. Between reading and writing, a caller may shorten the block with cut_front. That changes
 * only the numbers and the origin, so write_block_v1 has to leave the cut content out while it
 * encodes.
 */
#include "sync/yjs/block.h"

namespace velbrin::sync::yjs {

// The order of reads is the wire order: info byte, origins, parent, parent key, content. Several
// reads go unchecked and rely on the d.ok() test after the switch, so b is only meaningful when
// this returns true.
template <typename D>
bool read_block(D& d, uint64_t client, uint64_t clock, std::vector<uint8_t>& scratch, Block& b) {
  // Only the flags need resetting: every other field is read under the flag or kind that
  // gives it meaning, and zeroing the whole block costs more than reading a small struct.
  b.client = client;
  b.clock = clock;
  b.cut = 0;
  b.has_origin = false;
  b.has_right_origin = false;
  b.has_parent_sub = false;
  b.parent_sub_flag = false;
  b.parent = ParentKind::none;
  uint8_t info = d.read_info();
  if (!d.ok()) return false;
  // Must be tested before the mask below: 10 & 0x1F is 10, which would otherwise be taken for an
  // item and end as unknown_content.
  if (info == 10) {
    b.kind = BlockKind::skip;
    b.length = d.rest().read_var_uint();  // skips keep their length in the rest stream
  } else if ((info & 0x1F) == 0) {
    b.kind = BlockKind::gc;
    b.length = d.read_len();
  } else {
    b.kind = BlockKind::item;
    // The low five bits give the content kind and the top three are flags. 0x84, for example, is
    // String content (4) with a left origin (0x80).
    b.ref = info & 0x1F;
    b.parent_sub_flag = (info & 0x20) != 0;
    if (info & 0x80) {
      b.has_origin = true;
      b.origin = d.read_left_id();
    }
    if (info & 0x40) {
      b.has_right_origin = true;
      b.right_origin = d.read_right_id();
    }
    // An item with an origin carries no parent here, and its key flag is not followed by a key
    // either. 0x28 reads parent, key, then Any content; 0xA4 reads an origin and goes straight to
    // the string.
    if ((info & 0xC0) == 0) {
      if (d.read_parent_info()) {
        b.parent = ParentKind::root;
        b.parent_name = d.read_string();
      } else {
        b.parent = ParentKind::id;
        b.parent_id = d.read_left_id();
      }
      if (info & 0x20) {
        b.has_parent_sub = true;
        b.parent_sub = d.read_string();
      }
    }
    Cursor& rest = d.rest();
    switch (b.ref) {
      case kContentDeleted:
        b.count = d.read_len();
        b.length = b.count;
        break;
      case kContentJson:
        b.count = d.read_len();
        if (d.ok()) b.payload = d.read_json_entries(b.count, scratch);
        b.length = b.count;
        break;
      case kContentBinary:
        b.payload = rest.read_var_bytes();
        b.length = 1;
        break;
      case kContentString:
        b.text = d.read_string();
        // Strings advance the clock by UTF-16 units, not by bytes or code points: one ASCII letter
        // and one emoji make length 3.
        b.length = b.text.units;
        break;
      case kContentEmbed:
        b.text = d.read_json(scratch);
        b.length = 1;
        break;
      case kContentFormat:
        b.key = d.read_key();
        b.text = d.read_json(scratch);
        b.length = 1;
        break;
      case kContentType:
        b.type_ref = d.read_type_ref();
        if (!d.ok()) return false;
        if (b.type_ref > kTypeMaxRef) {
          d.fail(DecodeError::unknown_type_ref);
          return false;
        }
        if (b.type_ref == kTypeXmlElement || b.type_ref == kTypeXmlHook) b.key = d.read_key();
        b.length = 1;
        break;
      case kContentAny: {
        b.count = d.read_len();
        const uint8_t* start = rest.position();
        // The count comes from the input and may be huge; testing rest.ok() ends the loop at the
        // first value that cannot be read.
        for (uint64_t i = 0; i < b.count && rest.ok(); ++i) rest.skip_any();
        b.payload = Bytes{start, static_cast<size_t>(rest.position() - start)};
        b.length = b.count;
        break;
      }
      case kContentDoc: {
        b.text = d.read_string();
        const uint8_t* start = rest.position();
        rest.skip_any();
        b.payload = Bytes{start, static_cast<size_t>(rest.position() - start)};
        b.length = 1;
        break;
      }
      default:
        d.fail(DecodeError::unknown_content);
        return false;
    }
  }
  if (!d.ok()) return false;
  // A struct of length zero would end at its own clock, so the next one would start at the same
  // place. An empty string or a count of 0 ends up here.
  if (b.length == 0) {
    d.fail(DecodeError::empty_struct);
    return false;
  }
  // Subtracting avoids a sum that could wrap; it needs clock to be at most kMaxSafeInteger. With
  // clock two below the limit, length 2 passes and length 3 fails.
  if (b.length > kMaxSafeInteger - clock) {
    d.fail(DecodeError::clock_out_of_range);
    return false;
  }
  return true;
}

// The template body lives in this file, so a further decoder type needs its own instantiation here
// or it will not link.
template bool read_block<V1Decoder>(V1Decoder&, uint64_t, uint64_t, std::vector<uint8_t>&, Block&);
template bool read_block<V2Decoder>(V2Decoder&, uint64_t, uint64_t, std::vector<uint8_t>&, Block&);

namespace {

// The string left after dropping the first n UTF-16 units of s (n < s.units). A cut between the
// halves of a surrogate pair leaves its low half, written as U+FFFD like the reference does.
StrPiece drop_units(const StrPiece& s, uint64_t n) {
  StrPiece r = s;
  r.units = s.units - n;
  if (n == 0) return r;
  // The frame stands for one unit but has no bytes in data, so it uses up one of n without moving
  // p.
  if (r.head_fffd) {
    r.head_fffd = false;
    --n;
  }
  const uint8_t* p = s.data;
  const uint8_t* end = s.data + s.size;
  while (n > 0 && p < end) {
    int len = utf8_sequence_length(*p);
    if (len == 4) {
      // Only the high half is dropped. Cutting 2 of the 4 units of "a", an emoji and "b" skips all
      // four emoji bytes and sets head_fffd, leaving U+FFFD and "b", which matches units = 2.
      if (n == 1) {
        r.head_fffd = true;
        p += 4;
        break;
      }
      n -= 2;
    } else {
      --n;
    }
    p += len;
  }
  r.data = p;
  r.size = static_cast<size_t>(end - p);
  return r;
}

void write_id(Writer& w, const Id& id) {
  w.write_var_uint(id.client);
  w.write_var_uint(id.clock);
}

// The encoded list entries after the first n (the list was checked when it was read).
Bytes drop_entries(Bytes payload, uint64_t n, bool any_values) {
  // JSON entries are length-prefixed and can be jumped over, while Any values have no total length
  // and must be walked.
  Cursor c(payload);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    if (any_values) {
      c.skip_any();
    } else {
      c.read_var_bytes();
    }
  }
  return Bytes{c.position(), c.remaining()};
}

}  // namespace

void write_block_v1(Writer& w, const Block& b, bool keep_flag) {
  switch (b.kind) {
    case BlockKind::gc:
      w.write_u8(0);
      // cut_front has already reduced length, so GC and Skip need no correction for the cut.
      w.write_var_uint(b.length);
      return;
    case BlockKind::skip:
      w.write_u8(10);
      w.write_var_uint(b.length);
      return;
    case BlockKind::item:
      break;
  }
  // A cut item has an origin, so its key is no longer written even if has_parent_sub still sets
  // the flag. read_block expects exactly that: it looks for a key only when both origins are
  // absent.
  bool flag = b.has_parent_sub || (keep_flag && b.parent_sub_flag && b.cut == 0);
  uint8_t info = static_cast<uint8_t>(b.ref | (b.has_origin ? 0x80 : 0) | (b.has_right_origin ? 0x40 : 0) |
                                      (flag ? 0x20 : 0));
  w.write_u8(info);
  if (b.has_origin) write_id(w, b.origin);
  if (b.has_right_origin) write_id(w, b.right_origin);
  if (!b.has_origin && !b.has_right_origin) {
    if (b.parent == ParentKind::root) {
      w.write_var_uint(1);
      w.write_var_string(b.parent_name);
    } else {
      w.write_var_uint(0);
      write_id(w, b.parent_id);
    }
    if (b.has_parent_sub) w.write_var_string(b.parent_sub);
  }
  switch (b.ref) {
    case kContentDeleted:
      // Unlike length, count still describes the content as decoded: count 5 with cut 2 writes 3.
      w.write_var_uint(b.count - b.cut);
      return;
    case kContentJson:
    case kContentAny:
      w.write_var_uint(b.count - b.cut);
      w.write_bytes(b.cut == 0 ? b.payload : drop_entries(b.payload, b.cut, b.ref == kContentAny));
      return;
    // Binary, Embed, Format, Type and Doc content has length 1, and cut_front needs 0 < n <
    // length, so these kinds never have a cut to honour.
    case kContentBinary:
      w.write_var_bytes(b.payload);
      return;
    case kContentString:
      w.write_var_string(b.cut == 0 ? b.text : drop_units(b.text, b.cut));
      return;
    case kContentEmbed:
      w.write_var_string(b.text);
      return;
    case kContentFormat:
      w.write_var_string(b.key);
      w.write_var_string(b.text);
      return;
    case kContentType:
      w.write_var_uint(b.type_ref);
      if (b.type_ref == kTypeXmlElement || b.type_ref == kTypeXmlHook) w.write_var_string(b.key);
      return;
    case kContentDoc:
      w.write_var_string(b.text);
      w.write_bytes(b.payload);
      return;
    default:
      return;
  }
}

}  // namespace velbrin::sync::yjs
