/*
 * Checks how attachment blob payloads are written and read, how inline chunks become bytes again,
 * and how blob hashes are gathered from a document. The first test compares the JSON text of built
 * payloads and reads one back. The next two run tables in which a null error marks a row that must
 * succeed. All inputs are literals in memory.
 */
#include "attachments/blob_payload.h"

#include <gtest/gtest.h>

#include "attachments/blob_hashes.h"
#include "json/parse.h"
#include "json/write.h"

namespace velbrin::attachments {
namespace {

// The exact text is compared, so a changed key order or an extra member shows up here. An unset
// mime_type is written as null, while an unset filename or revoked leaves no member at all.
TEST(AttachmentBlobPayload, BuiltFormsSerialiseSorted) {
  auto ref = AttachmentBlobPayload::reference("h", std::nullopt, 5, "k", 2);
  EXPECT_EQ(json::dump_compact_sorted(*serialize_attachment_blob_payload(ref)),
            R"({"blob_hash":"h","chunks_b64":[],"hlc_ts":0,"mime_type":null,"object_epoch":2,"object_key":"k",)"
            R"("op":"attachment_blob","size_bytes":5})");
  ref.filename = "a.png";
  EXPECT_EQ(json::dump_compact_sorted(*serialize_attachment_blob_payload(ref)),
            R"({"blob_hash":"h","chunks_b64":[],"filename":"a.png","hlc_ts":0,"mime_type":null,"object_epoch":2,)"
            R"("object_key":"k","op":"attachment_blob","size_bytes":5})");
  auto ret = AttachmentBlobPayload::retraction("h", "image/png", 5, "k");
  EXPECT_EQ(json::dump_compact_sorted(*serialize_attachment_blob_payload(ret)),
            R"({"blob_hash":"h","chunks_b64":[],"hlc_ts":0,"mime_type":"image/png","object_epoch":null,)"
            R"("object_key":"k","op":"attachment_blob","revoked":true,"size_bytes":5})");
  // Written and read back: the same record.
  auto back = parse_attachment_blob_payload(json::dump_compact_sorted(*serialize_attachment_blob_payload(ret)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, ret);
}

// The op text is not checked on reading: a row with "x" reads. An absent mime_type or object_key
// is accepted, but an absent chunks_b64 is an error even when object_key is given.
TEST(AttachmentBlobPayload, Reading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"op":"attachment_blob","blob_hash":"h","size_bytes":1,"chunks_b64":[],"hlc_ts":9,"extra":1})", nullptr},
      {R"({"op":"x","blob_hash":"h","size_bytes":1,"chunks_b64":[],"hlc_ts":9,"revoked":false})", nullptr},
      {R"({"op":"x","blob_hash":"h","size_bytes":1,"object_key":"k","hlc_ts":9})", "missing field `chunks_b64`"},
      {R"({"op":"x","blob_hash":"h","size_bytes":1.5,"chunks_b64":[],"hlc_ts":9})",
       "invalid type: floating point `1.5`, expected i64 (field `size_bytes`)"},
      {R"({"op":"x","blob_hash":"h","size_bytes":1,"chunks_b64":[],"hlc_ts":9,"hlc_ts":9})", "duplicate field `hlc_ts`"},
      {R"(["attachment_blob","h",null,1,[],null,null,null,null,9])", nullptr},
      {R"(["attachment_blob","h"])", "invalid length 2, expected struct AttachmentBlobPayload with 10 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AttachmentBlobPayload"},
  };
  for (const auto& c : cases) {
    auto r = parse_attachment_blob_payload(std::string_view(c.text));
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto absent = parse_attachment_blob_payload(std::string_view(cases[0].text));
  EXPECT_FALSE(absent->revoked);
  EXPECT_FALSE(absent->mime_type);
  // Compared as an optional: an unset revoked would not equal false, so a written false is shown
  // to stay apart from an absent member.
  EXPECT_EQ(parse_attachment_blob_payload(std::string_view(cases[1].text))->revoked, false);
}

// Two chunks of three bytes make six: a declared 6 passes, 5 is exceeded and 7 falls short. "ZGV"
// has three characters where strict base64 wants groups of four. Size 0 with no chunks is a valid
// empty blob.
TEST(DecodeInlineBytes, Table) {
  struct Case {
    std::int64_t size;
    std::vector<std::string> chunks;
    const char* error;  // prefix; nullptr: decodes to "abcdef"[0..size)
  } cases[] = {
      {6, {"YWJj", "ZGVm"}, nullptr},
      {5, {"YWJj", "ZGVm"}, "attachment chunks exceed declared size_bytes"},
      {7, {"YWJj", "ZGVm"}, "attachment reassembled 6 bytes, declared 7"},
      {6, {"YWJj", "ZGV"}, "chunk b64: "},
      {0, {}, nullptr},
      {109'051'905, {}, "attachment size_bytes 109051905 out of range (0..=109051904)"},
  };
  for (const auto& c : cases) {
    AttachmentBlobPayload p;
    p.size_bytes = c.size;
    p.chunks_b64 = c.chunks;
    auto r = p.decode_inline_bytes();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), std::string("abcdef").substr(0, c.size));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
  // The limit itself passes the range check, and the failure comes from the final length
  // comparison; one byte more is refused in the table above.
  AttachmentBlobPayload at_limit;
  at_limit.size_bytes = kMaxInlineBytes;
  EXPECT_EQ(at_limit.decode_inline_bytes().error().message, "attachment reassembled 0 bytes, declared 109051904");
}

// A hash counts when it is a string directly under an attrs object, at any depth: c3 sits inside
// another attrs and d4 under marks. The number 7, an attrs that is a string and a blob_hash
// outside attrs are passed over.
TEST(CollectBlobHashes, EveryDepth) {
  auto doc = *json::parse_strict(R"({"type":"doc","content":[
      {"type":"attachment","attrs":{"blob_hash":"a1"}},
      {"type":"p","content":[{"type":"x","attrs":{"blob_hash":"b2","other":{"attrs":{"blob_hash":"c3"}}}}]},
      {"attrs":{"blob_hash":7}}, {"attrs":"blob_hash"}, {"blob_hash":"not-in-attrs"},
      {"marks":[{"attrs":{"blob_hash":"d4"}}]}]})");
  // The set starts filled to show that collecting adds to it and does not clear it.
  std::set<std::string> got{"pre"};
  collect_blob_hashes(doc, got);
  EXPECT_EQ(got, (std::set<std::string>{"pre", "a1", "b2", "c3", "d4"}));
}

}  // namespace
}  // namespace velbrin::attachments
