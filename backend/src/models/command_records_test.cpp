// The answer records that commands exchange with the front end: the pairing code and zip readers,
// and the key order every record writes.
#include <gtest/gtest.h>

#include "dispatch/args.h"
#include "dispatch/payload.h"
#include "json/write.h"
#include "models/records.h"

namespace velbrin::models {
namespace {

using dispatch::Args;
using dispatch::Document;
using nlohmann::json;

// args points into the document that doc owns, so the two travel together: dropping doc while args
// is in use would leave the pointer dangling.
struct Parsed {
  std::shared_ptr<const Document> doc;
  const json* args;
};

// Wraps the argument text in a full invoke message, so the arguments come out of the same parser
// that read_qr_payload uses.
Parsed parse_args(const std::string& args_text) {
  auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":"c","args":)" + args_text + "}");
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  std::shared_ptr<const Document> shared(std::move(*doc));
  // Returning the pair copies or moves the shared pointer, not the document, so this address stays
  // valid for the caller.
  const json* args = &shared->root()["args"];
  return {shared, args};
}

TEST(ArgumentReaders, ZipRecordListsNameTheArgument) {
  // Gives the error message on failure and the record count as text on success, so one string
  // comparison covers both outcomes.
  auto run = [](const std::string& payload) -> std::string {
    auto p = parse_args(payload);
    Args a("export_trail_zip_share", p.doc.get(), p.args);
    auto files = a.record_list<ZipImage>("images", zip_image_reader());
    if (!files) return files.error().message;
    return std::to_string(files->size());
  };
  const std::string bad = "invalid args `images` for command `export_trail_zip_share`: ";
  EXPECT_EQ(run(R"({"images":[]})"), "0");
  EXPECT_EQ(run(R"({"images":[{"srcPath":"/a","destFilename":"b.png"}]})"), "1");
  EXPECT_EQ(run(R"({"images":[{"srcPath":"/a"}]})"), bad + "missing field `destFilename`");
  // Both elements have the wrong type; the message speaks of the first one, `1`.
  EXPECT_EQ(run(R"({"images":[1,2]})"), bad + "invalid type: integer `1`, expected struct ZipImage");
}

TEST(Records, PairingCodeIsOneObjectWithThreeStrings) {
  // The newline after the closing brace is accepted, while the `x` in the same place below makes
  // the reading fail.
  auto ok = read_qr_payload("{\"relay\":\"https://r\",\"uid\":\"u\",\"tok\":\"t\"}\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(::velbrin::json::dump_compact(ok->to_json()), R"({"relay":"https://r","uid":"u","tok":"t"})");
  EXPECT_FALSE(read_qr_payload(R"({"relay":"r","uid":"u","tok":"t"}x)").has_value());
  // A repeated key is an error even though both values are strings; neither `u` nor the later `v`
  // wins.
  EXPECT_EQ(read_qr_payload(R"({"relay":"r","uid":"u","tok":"t","uid":"v"})").error().message, "duplicate field `uid`");
  EXPECT_EQ(read_qr_payload(R"([1])").error().message, "invalid type: sequence, expected struct QrPayload");
  EXPECT_EQ(read_qr_payload(R"({"relay":"r","uid":1,"tok":"t"})").error().message,
            "invalid type: integer `1`, expected a string (field `uid`)");
}

TEST(Records, EveryKeyIsWrittenInOrder) {
  // A default-built status shows the full key list: empty optionals still appear, as null.
  EXPECT_EQ(::velbrin::json::dump_compact(SyncStatus{}.to_json()),
            R"({"relay_url":null,"user_id":null,"device_id":null,"enabled":false,"configured":false,)"
            R"("last_seen_user_seq":0,"last_sync_at_ms":null,"last_error":null,"keys_at_rest_unprotected":false,"revoked":false})");
  EXPECT_EQ(::velbrin::json::dump_compact(QuotaResponse{5, std::nullopt, "free"}.to_json()), R"({"used":5,"cap":null,"tier":"free"})");
  EXPECT_EQ(::velbrin::json::dump_compact(StartupFailure{"m", "/p", true}.to_json()),
            R"({"message":"m","db_path":"/p","needs_passphrase":true})");
}

}  // namespace
}  // namespace velbrin::models
