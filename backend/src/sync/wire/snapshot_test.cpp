/*
 * Tests the snapshot format both ways: rows captured from a database become a JSON record, the
 * record is gzipped, and decoding must give the same record back. The failure tests hand
 * decode_snapshot chosen text or bytes and compare the error message, whose opening words tell the
 * refusals apart, such as a bad gunzip from bad JSON. Each test builds its own input and shares no
 * state.
 */
#include "sync/wire/snapshot.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace velbrin::sync::wire {
namespace {

std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream z{};
  // Window bits 31 are 15 plus 16, which makes zlib write a gzip header and trailer instead of its
  // own wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Snapshot, CaptureEncodeDecode) {
  auto c = db::Connection::open("", db::OpenMode::Memory);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch(
      "CREATE TABLE lineages(id TEXT, data BLOB); CREATE TABLE pages(id TEXT, score REAL, n INTEGER);"
      "CREATE TABLE settings(key TEXT, value TEXT); CREATE TABLE shared_objects(id TEXT);"
      "INSERT INTO lineages VALUES('l', x'00ff10');"
      "INSERT INTO pages VALUES('p', 9e999, 7);"
      "INSERT INTO settings VALUES('ui_scale', '2'), ('theme', 'dark');"));
  auto s = capture_snapshot(*c, 42, 1000);
  ASSERT_TRUE(s) << s.error().message;
  std::string text = snapshot_json(*s);
  // Object keys come out sorted, the bytes 00 ff 10 become the base64 text AP8Q, the infinity that
  // SQLite makes of 9e999 becomes null, and the ui_scale setting is left out.
  EXPECT_EQ(text,
            R"({"v":1,"user_seq":42,"taken_at_ms":1000,"tables":{"lineages":[{"data":{"$b64":"AP8Q"},"id":"l"}],)"
            R"("pages":[{"id":"p","n":7,"score":null}],"settings":[{"key":"theme","value":"dark"}],"shared_objects":[]}})");
  auto gz = encode_snapshot(*s);
  ASSERT_TRUE(gz);
  auto back = decode_snapshot(*gz);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(snapshot_json(*back), text);
  EXPECT_EQ(std::get<db::Blob>(snapshot_column_value(back->tables["lineages"][0]["data"])), (db::Blob{0, 0xff, 0x10}));
  EXPECT_EQ(std::get<std::int64_t>(snapshot_column_value(nlohmann::json(true))), 1);
  EXPECT_EQ(std::get<std::string>(snapshot_column_value(nlohmann::json::parse("[1,2]"))), "[1,2]");
  EXPECT_TRUE(std::holds_alternative<db::Null>(snapshot_column_value(nlohmann::json(nullptr))));
}

TEST(Snapshot, DecodingErrors) {
  struct Case {
    std::string json;
    std::string want_prefix;
  } cases[] = {
      {R"({"v":2,"user_seq":1,"taken_at_ms":1,"tables":{}})", "snapshot version 2 not understood (this app reads v1)"},
      {R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"b":{"$b64":"AP8"}}]}})",
       "snapshot: invalid base64 in pages.b"},
      {R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}} x)", "snapshot json: "},
      {R"({"v":1,"user_seq":1,"tables":{}})", "snapshot json: missing field `taken_at_ms`"},
      {R"({"v":1,"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}})", "snapshot json: duplicate field `v`"},
      {R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[[1]]}})", "snapshot json: "},
  };
  for (const auto& c : cases) {
    auto r = decode_snapshot(gzip(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message.rfind(c.want_prefix, 0), 0u) << r.error().message;
  }
  // The record may also be an array in field order: v 1, user_seq 5, taken_at_ms 6, then the
  // tables. A repeated key inside a row keeps its last value, unlike the repeated record field
  // refused above, and trailing white space is accepted.
  auto ok = decode_snapshot(gzip(R"([1,5,6,{"pages":[{"a":1,"a":2}]}]  )" "\n"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->tables["pages"][0]["a"], 2);
  std::vector<std::uint8_t> junk{1, 2, 3};
  EXPECT_EQ(decode_snapshot(junk).error().message.rfind("snapshot gunzip: ", 0), 0u);
}

// A valid record followed by white space that inflates one byte past the cap: the text would parse,
// so only the cap refuses it, and it does so from a small input.
TEST(Snapshot, AGzipBombIsADecodeFailure) {
  const std::string head = R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}})";
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> bomb;
  std::uint8_t out[1 << 16];
  auto feed = [&](const char* p, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may still hold output, so the loop runs until a call
    // leaves room.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, flush);
      bomb.insert(bomb.end(), out, out + (sizeof out - z.avail_out));
    } while (z.avail_out == 0);
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  const std::string spaces(1 << 20, ' ');
  // With the cap at 536870912 and a head of 48 bytes, left starts at 536870865, so the whole text
  // inflates to 536870913 bytes.
  std::size_t left = kMaxSnapshotJsonBytes + 1 - head.size();
  while (left > 0) {
    const std::size_t n = std::min(left, spaces.size());
    left -= n;
    // Only the last chunk passes Z_FINISH, which ends the gzip stream; without it the input would
    // be a cut-off stream.
    feed(spaces.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);

  auto r = decode_snapshot(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "snapshot gunzip: inflated size exceeds 536870912 bytes");
  // The same record without the padding decodes.
  EXPECT_TRUE(decode_snapshot(gzip(head)));
}

}  // namespace
}  // namespace velbrin::sync::wire
