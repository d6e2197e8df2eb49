// The fold on fixtures written by the reference library, and on hostile input: truncated,
// oversized, endlessly repeating and deeply nested updates must end in an error, quickly and
// without over-allocating. Agreement with the reference on generated traces is checked by
// node/differential.mjs.
#include "sync/yjs/apply_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/yjs/lib0.h"

namespace velbrin::sync::yjs {
namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A "prosemirror" fragment with a paragraph of bold text holding an emoji, a map with an object
// value, one deleted character; written by yjs as version 1 and version 2.
const std::vector<uint8_t> kStateV1 = hex(
    "0109070007010b70726f73656d6972726f72030970617261677261706807000700060600070104626f6c6404747275658407020148810703"
    "018407040b20f09f988020746865726586070d04626f6c64046e756c6c28000700056c6576656c017701312801036d6170016b0176020161"
    "75037d017c402000007701780162740201020107010401");
const std::vector<uint8_t> kStateV2 = hex(
    "000300030002470605000302125a000d070106008400810084008600283b3170726f73656d6972726f72706172616772617068626f6c6448"
    "20f09f9880207468657265626f6c646c6576656c6d61706b0b0904010904050301050100000201020306024101010900787e770131760201"
    "6175037d017c402000007701780162740201020107010400");
// Another client typed "!" into the paragraph; and what Y.mergeUpdates makes of both.
const std::vector<uint8_t> kUpdate = hex("01010900c40705070601210107010401");
const std::vector<uint8_t> kMerged = hex(
    "02010900c407050706012109070007010b70726f73656d6972726f72030970617261677261706807000700060600070104626f6c64047472"
    "75658407020148810703018407040b20f09f988020746865726586070d04626f6c64046e756c6c28000700056c6576656c01770131280103"
    "6d6170016b017602016175037d017c402000007701780162740201020107010401");

std::optional<std::vector<uint8_t>> none() { return std::nullopt; }

TEST(ApplyUpdate, ReadsBothEncodingsAndWritesVersionOne) {
  EXPECT_EQ(apply_update(none(), kStateV1).value(), kStateV1);
  EXPECT_EQ(apply_update(none(), kStateV2).value(), kStateV1);
  EXPECT_EQ(apply_update(kStateV1, kStateV2).value(), kStateV1);
  EXPECT_EQ(apply_update(kStateV2, kUpdate).value(), kMerged);
  EXPECT_EQ(apply_update(kStateV1, kUpdate).value(), kMerged);
  EXPECT_EQ(apply_update(kUpdate, kStateV1).value(), kMerged);  // the union does not depend on the order
  EXPECT_EQ(apply_update(kMerged, kUpdate).value(), kMerged);
  EXPECT_EQ(apply_update(std::vector<uint8_t>{}, kStateV1).value(), kStateV1);  // an empty state is none
}

// What a state holds beyond an earlier one, against Y.diffUpdate(state, encodeStateVectorFromUpdate
// (earlier)): the structs past the earlier state (one that runs across its end cut there, anchored
// after the part left out) and the whole delete set; nothing new gives the delete set alone.
TEST(ApplyUpdate, UpdateSinceAnEarlierStateKeepsOnlyWhatIsNew) {
  EXPECT_EQ(update_since(kMerged, kStateV1).value(), kUpdate);
  EXPECT_EQ(update_since(kMerged, kStateV2).value(), kUpdate);
  EXPECT_EQ(update_since(kStateV1, kStateV1).value(), hex("000107010401"));
  // Against the other client's edit alone: the first state comes back.
  EXPECT_EQ(update_since(kMerged, kUpdate).value(), kStateV1);
  EXPECT_EQ(update_since(kStateV1, {}).value(), kStateV1);
  // Client 5 typed "abc", then "def": the later state holds one struct "abcdef".
  const auto early = hex("01010500040101740361626300");
  const auto late = hex("01010500040101740661626364656600");
  EXPECT_EQ(update_since(late, early).value(), hex("010105038405020364656600"));
  // Folded back over the earlier state: Y.mergeUpdates of the two, the same document as late.
  EXPECT_EQ(apply_update(early, update_since(late, early).value()).value(),
            hex("0102050004010174036162638405020364656600"));
  EXPECT_EQ(update_since(late, hex("0102")).error().message.rfind("prior state decode: ", 0), 0u);
  EXPECT_EQ(update_since(hex("0102"), early).error().message.rfind("update decode: ", 0), 0u);
}

// Every version 2 update starts with a zero feature flag, which version 1 reads as "no structs";
// this one (an edit of formatted text with an embed, written by yjs) also parses completely as
// a version 1 update holding only a delete set, with an empty range in it.
TEST(ApplyUpdate, VersionTwoThatAlsoParsesAsVersionOneIsReadAsVersionTwo) {
  const auto v2 = hex(
      "0002000206e3c698c5060303101c14011207860084008600451c186974616c6963f09d92b361636c6f72656d206974616c6963060a0600"
      "0000010416787e760105696d6167657704696d673300");
  const auto v1 = hex(  // Y.convertUpdateFormatV2ToV1 of it
      "0104a3a3cca2031686a3a3cca20308066974616c6963047472756584a3a3cca203160cf09d92b361636c6f72656d2086a3a3cca2032006"
      "6974616c6963046e756c6c45a3a3cca20309107b22696d616765223a22696d6733227d00");
  EXPECT_EQ(apply_update(none(), v2).value(), v1);
  // A delete-only version 1 update stays version 1.
  const auto deletes_only = hex("0001050203020a01");
  EXPECT_EQ(apply_update(none(), deletes_only).value(), deletes_only);
}

// The same clock as a GC in one input and as an item whose parent is missing in the other: the
// GC is kept, in either order, or the item would hold its client back as pending.
TEST(ApplyUpdate, CollectedStructBeatsAnItemWithMissingParent) {
  const auto collected = hex("01010900000200");        // client 9: GC [0, 2)
  const auto orphan = hex("01010900010007000100");     // client 9: deleted item [0, 1), parent 7:0
  EXPECT_EQ(apply_update(collected, orphan).value(), collected);
  EXPECT_EQ(apply_update(orphan, collected).value(), collected);
}

// Writers list each client once, higher ids first; anything else is still read, and written in
// that order with each client's runs merged.
TEST(ApplyUpdate, ClientsOutOfOrderOrRepeatedAreMerged) {
  // client 1: GC [0, 2); client 5: GC [1, 2); client 5 again: GC [0, 1)
  const auto repeated = hex("0301010000020105010001010500000100");
  EXPECT_EQ(apply_update(none(), repeated).value(), hex("020105000002010100000200"));  // 5: [0, 2), 1: [0, 2)
  // client 1: GC [0, 2); client 5: GC [0, 1); in version 1 and in version 2
  const auto ascending_v1 = hex("0201010000020105000001" "00");
  const auto ascending_v2 = hex("00000201050000010001000000020201020100010000");
  const auto expected = hex("020105000001010100000200");
  EXPECT_EQ(apply_update(none(), ascending_v1).value(), expected);
  EXPECT_EQ(apply_update(none(), ascending_v2).value(), expected);
  EXPECT_EQ(apply_update(ascending_v2, repeated).value(), hex("020105000002010100000200"));
}

TEST(ApplyUpdate, ErrorTextsNameTheInputThatFailed) {
  std::vector<uint8_t> truncated(kStateV1.begin(), kStateV1.end() - 3);
  EXPECT_EQ(apply_update(truncated, kUpdate).error().message, "prior state decode: unexpected end of data");
  EXPECT_EQ(apply_update(kStateV1, truncated).error().message, "update decode: unexpected end of data");
  EXPECT_EQ(apply_update(none(), std::vector<uint8_t>{}).error().message, "update decode: unexpected end of data");
  std::vector<uint8_t> trailing = kUpdate;
  trailing.push_back(0);
  EXPECT_EQ(apply_update(none(), trailing).error().message, "update decode: trailing bytes after the delete set");
}

TEST(ApplyUpdate, EveryTruncationFailsOrFoldsToItself) {
  for (const auto* fixture : {&kStateV1, &kStateV2, &kMerged}) {
    for (size_t n = 0; n < fixture->size(); ++n) {
      std::vector<uint8_t> cut(fixture->begin(), fixture->begin() + static_cast<std::ptrdiff_t>(n));
      auto r = apply_update(kUpdate, cut);
      if (!r) {
        EXPECT_EQ(r.error().message.rfind("update decode: ", 0), 0u);
        continue;
      }
      EXPECT_EQ(apply_update(none(), *r).value(), *r) << n;  // whatever parsed, the output is canonical
    }
  }
}

TEST(ApplyUpdate, HostileCountsAndLengthsEndInErrors) {
  struct Case {
    const char* what;
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"2^53 - 1 structs announced, one GC present", "01ffffffffffffff0f0500000101", "unexpected end of data"},
      {"a string of 2^40 bytes announced", "0101050004010161ffffffffff1f61", "unexpected end of data"},
      {"a GC reaching past 2^53 - 1", "010105ffffffffffffff0f0002000000", "clock out of range"},
      {"a GC of length zero", "0101050000000000", "struct of length zero"},
      {"content kind 11", "010105000b0101610000", "unknown content kind"},
      {"shared type 9", "01010500070101610900", "unknown shared type"},
      {"2^53 - 1 delete-set clients announced", "00ffffffffffffff0f050101", "unexpected end of data"},
      {"an embed JSON.parse rejects", "01010500050101610301783a0000", "embedded JSON is malformed"},
      {"a string that is not UTF-8", "0101050004010161026180ff0000", "string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = apply_update(none(), hex(c.update));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, std::string("update decode: ") + c.error) << c.what;
  }
}

// Version 2 columns repeat their last value for ever: a GC info byte and a run of lengths can
// stand for any number of structs without spending bytes. The fold stops at a bound.
TEST(ApplyUpdate, EndlessVersionTwoRunsAreBounded) {
  std::vector<uint8_t> u;
  Writer w(u);
  w.write_var_uint(0);                                // feature flag
  w.write_var_bytes(Bytes{});                         // key clocks
  std::vector<uint8_t> client{0x05};                  // client 5
  w.write_var_bytes(Bytes{client.data(), client.size()});
  w.write_var_bytes(Bytes{});                         // left clocks
  w.write_var_bytes(Bytes{});                         // right clocks
  std::vector<uint8_t> info{0x00};                    // GC, repeated for ever
  w.write_var_bytes(Bytes{info.data(), info.size()});
  std::vector<uint8_t> strings{0x00};                 // no strings
  w.write_var_bytes(Bytes{strings.data(), strings.size()});
  w.write_var_bytes(Bytes{});                         // parent infos
  w.write_var_bytes(Bytes{});                         // type refs
  std::vector<uint8_t> lens{0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};  // 1, repeated ~2^49 times
  w.write_var_bytes(Bytes{lens.data(), lens.size()});
  w.write_var_uint(1);                                // one section
  w.write_var_uint(uint64_t{1} << 48);                // of 2^48 structs
  w.write_var_uint(0);                                // from clock 0
  w.write_var_uint(0);                                // empty delete set
  auto r = apply_update(none(), u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "update decode: more structs than the input can hold");
}

TEST(ApplyUpdate, DeeplyNestedValuesFailCleanly) {
  // An Any item holding 100000 nested arrays.
  std::vector<uint8_t> u = hex("0101050008010161");
  u.push_back(1);  // one value
  for (int i = 0; i < 100000; ++i) {
    u.push_back(117);
    u.push_back(1);
  }
  u.push_back(126);
  u.push_back(0);  // delete set
  auto r = apply_update(none(), u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "update decode: value nested too deeply");
}

}  // namespace
}  // namespace velbrin::sync::yjs
