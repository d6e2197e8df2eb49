// One struct of an update ("block"): GC, Skip or Item with its content, decoded as views into the
// update's bytes (or into a per-reader scratch buffer for what version 2 stores in another form),
// and its version 1 encoding.
//
//   Block b;
//   if (!read_block(decoder, client, clock, scratch, b)) return decoder.error();
//   b.cut_front(3);              // drop the first three clock units, as a partial overlap needs
//   write_block_v1(writer, b);
#pragma once

#include <cstdint>
#include <vector>

#include "sync/yjs/lib0.h"
#include "sync/yjs/update_decoder.h"

namespace velbrin::sync::yjs {

enum class BlockKind : uint8_t { gc, skip, item };

// Content kinds by their number in the info byte.
enum ContentRef : uint8_t {
  kContentDeleted = 1,
  kContentJson = 2,
  kContentBinary = 3,
  kContentString = 4,
  kContentEmbed = 5,
  kContentFormat = 6,
  kContentType = 7,
  kContentAny = 8,
  kContentDoc = 9,
};

// Shared type numbers; elements and hooks carry a name.
inline constexpr uint64_t kTypeXmlElement = 3;
inline constexpr uint64_t kTypeXmlHook = 5;
inline constexpr uint64_t kTypeMaxRef = 6;

enum class ParentKind : uint8_t { none, root, id };

struct Block {
  BlockKind kind = BlockKind::gc;
  uint8_t ref = 0;      // content kind of an item
  uint64_t client = 0;
  uint64_t clock = 0;   // first clock of what is left after cut_front
  uint64_t length = 0;
  uint64_t cut = 0;     // units removed from the front of the decoded content

  bool has_origin = false;
  bool has_right_origin = false;
  bool has_parent_sub = false;
  bool parent_sub_flag = false;  // the info byte's parent-key flag as read, even where not followed
  ParentKind parent = ParentKind::none;  // only decoded when neither origin is present
  Id origin;
  Id right_origin;
  Id parent_id;
  StrPiece parent_name;
  StrPiece parent_sub;

  uint64_t count = 0;    // entries of JSON and Any content, length of Deleted content
  uint64_t type_ref = 0;
  StrPiece text;         // String content, Embed and Format JSON text, Doc guid
  StrPiece key;          // Format key, element or hook name
  Bytes payload;         // encoded JSON entries, Any values, Binary bytes, Doc options

  uint64_t end() const { return clock + length; }

  // Drops the first n clock units (0 < n < length). The rest of an item is anchored after the
  // dropped part, as the reference library anchors the right half of a split item.
  void cut_front(uint64_t n) {
    clock += n;
    length -= n;
    cut += n;
    if (kind == BlockKind::item) {
      has_origin = true;
      origin = Id{client, clock - 1};
    }
  }
};

// Reads the struct at (client, clock). On failure returns false and d.error() tells why; a
// struct of length zero and a clock past 2^53 - 1 are failures too.
template <typename D>
bool read_block(D& d, uint64_t client, uint64_t clock, std::vector<uint8_t>& scratch, Block& b);

// Appends the version 1 encoding of b, honouring b.cut. The info byte's parent-key flag is set
// when the item has a parent key; keep_flag also keeps it for an uncut item that was read with
// it (writers set it for every map entry, though only an item without origins is followed by
// its key), so that a lone update is written back byte for byte.
void write_block_v1(Writer& w, const Block& b, bool keep_flag = false);

extern template bool read_block<V1Decoder>(V1Decoder&, uint64_t, uint64_t, std::vector<uint8_t>&, Block&);
extern template bool read_block<V2Decoder>(V2Decoder&, uint64_t, uint64_t, std::vector<uint8_t>&, Block&);

}  // namespace velbrin::sync::yjs
