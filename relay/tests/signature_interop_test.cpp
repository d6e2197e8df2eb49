// The signature of a request the client really sent, verified by node's own Ed25519 and SHA-256,
// so the canonical text is not checked only by the code that wrote it.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/base64.h"
#include "sync/keys.h"
#include "sync/wire/fault_server.h"
#include "sync/wire/ops.h"

namespace velbrin::relay::testing {
namespace {

// Returns the value of one header, or "" when it is absent. The match is case-sensitive, and the
// leading CRLF keeps a name from matching inside another header's name or value.
std::string header(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 skips the CRLF before the name and the colon and space after it.
  auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

int run_node(const nlohmann::json& captured, const std::string& file) {
  // The temporary stream closes at the end of this statement, so the JSON is fully on disk before
  // node starts.
  std::ofstream(file) << captured.dump();
  std::string cmd = "node " VELBRIN_SOURCE_DIR "/relay/tests/verify_signature.mjs " + file + " > /dev/null";
  int rc = std::system(cmd.c_str());
  // -1 for a run that did not exit normally matches neither code the test expects.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(SignatureInterop, NodeVerifiesACapturedRequest) {
  namespace wire = sync::wire;
  wire::testing::FaultServer server([](const wire::testing::SeenRequest&) {
    return std::vector<wire::testing::Step>{{wire::testing::response(200, "{}")}};
  });
  auto device = sync::keys::generate_device_identity();
  const std::string uid = "3f2c9a4e-8b1d-4c7a-9e02-5d6f7a8b9c0d";
  wire::UploadOp op{std::string(64, 'e'), 12, "ZG9j", "page_set", 0, 0};
  // Stops here on failure, before at(0) can throw on an empty list.
  ASSERT_TRUE(wire::post_ops(server.url(), device, uid, {op, op}));
  auto seen = server.seen().at(0);
  auto line_end = seen.head.find("\r\n");
  std::string request_line = seen.head.substr(0, line_end);
  // Skips "POST " and stops at the space before the HTTP version: with this uid that space is at
  // 55, leaving 50 characters.
  std::string path = request_line.substr(5, request_line.rfind(' ') - 5);
  nlohmann::json captured = {
      {"method", request_line.substr(0, 4)},
      {"path", path},
      {"device_id", header(seen.head, "X-Device-Id")},
      {"timestamp", header(seen.head, "X-Timestamp")},
      {"nonce", header(seen.head, "X-Nonce")},
      {"sig", header(seen.head, "X-Sig")},
      {"body_b64", encoding::base64_encode(seen.body)},
      {"pub_b64", encoding::base64_encode(device.device_sign.public_key())},
  };
  EXPECT_EQ(captured["method"], "POST");
  EXPECT_EQ(captured["path"], "/v1/users/" + uid + "/ops");
  std::string dir = ::testing::TempDir();
  EXPECT_EQ(run_node(captured, dir + "/captured-good.json"), 0);
  // Each round spoils one field of a fresh copy and keeps the captured signature.
  for (const char* field : {"body_b64", "path", "nonce"}) {
    auto bad = captured;
    // The space goes in before encoding, so the base64 stays valid and only the body's bytes
    // differ.
    bad[field] = field == std::string("body_b64") ? encoding::base64_encode(seen.body + " ") : bad[field].get<std::string>() + "0";
    // Exactly 1, so a missing node (127 from the shell) does not count as a rejection.
    EXPECT_EQ(run_node(bad, dir + "/captured-bad.json"), 1) << field;
  }
}

}  // namespace
}  // namespace velbrin::relay::testing
