/*
 * Pins the JSON form of an operation log entry from both sides. One test compares the writer's
 * output byte for byte, one sends that output back through the reader in object and array form,
 * and one runs the reader over small hand-written inputs for defaults and refusals.
 */
#include "sync/wire/remote_op.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace velbrin::sync::wire {
namespace {

RemoteOp sample() {
  // Texts that exercise escaping (quote, backslash, a control character, non-ASCII UTF-8) and
  // integers at the edges of their ranges.
  return RemoteOp{INT64_MAX, std::string(64, 'e'), 0, "a\"b\\c\nd+/=", "caf\xc3\xa9_kind", INT32_MIN,
                  "0b6e3c1a-5f2d-4c8e-9a7b-1d2e3f4a5b6c", -1, INT64_MIN};
}

// The exact bytes of one entry in the relay's operation list; clients in the field read these.
TEST(RemoteOpRecord, WriterBytesArePinned) {
  // The raw literal is broken around the two UTF-8 bytes because escapes such as \xc3 are not
  // interpreted inside it.
  EXPECT_EQ(json::dump_compact(remote_op_json(sample())),
            R"({"user_seq":9223372036854775807,"blob_hash":")" + std::string(64, 'e') +
                R"(","blob_size":0,"doc_id_ct":"a\"b\\c\nd+/=","op_kind":"caf)" "\xc3\xa9" R"(_kind",)"
                R"("stream_id":-2147483648,"device_id":"0b6e3c1a-5f2d-4c8e-9a7b-1d2e3f4a5b6c",)"
                R"("created_at":-1,"epoch":-9223372036854775808})");
}

TEST(RemoteOpRecord, ReaderTakesBackWhatTheWriterWrote) {
  const RemoteOp op = sample();
  nlohmann::ordered_json written = remote_op_json(op);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Iteration follows insertion order, so the values land in the declared order that the array
  // form relies on.
  for (const auto& [k, v] : written.items()) array.push_back(v);
  for (const auto& text : {json::dump_compact(written), array.dump()}) {
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed) << text;
    auto back = read_remote_op(*parsed);
    ASSERT_TRUE(back) << back.error().message;
    // Comparing the rewritten text covers all nine members at once, including the integers at
    // their limits.
    EXPECT_EQ(json::dump_compact(remote_op_json(*back)), json::dump_compact(written)) << text;
  }
}

TEST(RemoteOpRecord, ReaderRules) {
  const std::string head = R"("user_seq":1,"blob_hash":"h","blob_size":2,"doc_id_ct":"d","op_kind":"k")";
  struct Case {
    std::string text;
    const char* error;  // nullptr: read, with stream_id 0 and epoch 0
  } cases[] = {
      {"{" + head + R"(,"device_id":"x","created_at":5})", nullptr},
      {"{" + head + R"(,"created_at":5})", "missing field `device_id`"},
      {"{" + head + R"(,"stream_id":2147483648,"device_id":"x","created_at":5})", "expected i32"},
      {R"([1,"h",2,"d","k",0,"x",5,0,9])", "invalid length 10, expected struct RemoteOp with 9 elements"},
      {R"("entry")", "struct RemoteOp"},
  };
  // The inputs cover omitted optional members, a missing required one, a stream_id of 2147483648
  // (one above the 32-bit maximum), an array of ten elements for nine members, and a bare string.
  for (const auto& c : cases) {
    auto r = read_remote_op(*json::parse_strict(c.text));
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->stream_id, 0);
      EXPECT_EQ(r->epoch, 0);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Matching a fragment leaves the surrounding wording of the message free to change.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
}

}  // namespace
}  // namespace velbrin::sync::wire
