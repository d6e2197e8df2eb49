// Writes the seed inputs of the relay target into the folder given: requests signed by the
// target's device (its fixed seed, at the target's fixed clock) in headers and in the live
// stream's query, the unsigned enrolment forms, and heads the listener refuses (an encoded path,
// no or a bad Content-Length, a chunked body, a body over its cap, a repeated signed header).
// Built on demand: cmake --build build/debug --target fuzz_seeds_relay
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sync/keys.h"
#include "sync/primitives/ed25519.h"
#include "sync/signing.h"
#include "sync/wire/live.h"

namespace keys = velbrin::sync::keys;
namespace primitives = velbrin::sync::primitives;
namespace signing = velbrin::sync::signing;

namespace {

constexpr const char* kAccount = "a1000000-0000-4000-8000-000000000001";
// Milliseconds as text, equal to kNow in fuzz_relay.cpp; change both together, or the signed seeds
// no longer carry the time the target checks against.
constexpr const char* kNow = "1750000000000";

// A seed of 32 equal bytes gives the same key pair on each run. The target registers public keys
// made the same way from 0x22 and 0x33, so fill and id must match its pairs.
keys::DeviceKeys device(std::uint8_t fill, const char* id) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return keys::DeviceKeys{primitives::Ed25519SigningKey::from_seed(seed), primitives::Key32{},
                          *primitives::Uuid::parse(id)};
}

int n = 0;
// Files are numbered in call order from seed-1, so a put inserted in the middle renames the later
// ones. Binary mode keeps the CRLF bytes as written.
void put(const std::string& dir, const std::string& request) {
  std::ofstream(dir + "/seed-" + std::to_string(++n), std::ios::binary) << request;
}

// Signs the method, path with its query, timestamp, nonce and body, then sends those same values.
// Altering one after signing would leave a signature that does not match the request.
std::string signed_request(const keys::DeviceKeys& d, const std::string& method, const std::string& path,
                           const std::string& body, const std::string& nonce, const std::string& ts = kNow) {
  auto h = signing::sign_canonical(d, method, path, ts, nonce,
                                   std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: relay\r\nX-Device-Id: " + h.device_id +
                     "\r\nX-Timestamp: " + h.timestamp + "\r\nX-Nonce: " + h.nonce + "\r\nX-Sig: " + h.signature + "\r\n";
  // Only POST and PUT announce a length, even for an empty body; the GET and DELETE seeds end at
  // the blank line.
  if (method == "POST" || method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const auto dev = device(0x22, "d1000000-0000-4000-8000-000000000001");
  const auto revoked = device(0x33, "d1000000-0000-4000-8000-000000000002");
  const auto stranger = device(0x44, "d1000000-0000-4000-8000-000000000003");
  const std::string users = std::string("/v1/users/") + kAccount;
  std::string nonce = "00000000000000000000000000000000";
  // Steps the last hex digit before returning a copy: the first call ends in 1, the ninth in 9,
  // and the tenth, for the live stream, in a.
  auto next_nonce = [&] {
    nonce.back() = static_cast<char>(nonce.back() == '9' ? 'a' : nonce.back() + 1);
    return nonce;
  };

  put(dir, signed_request(dev, "POST", users + "/ops", R"({"ops":[]})", next_nonce()));
  put(dir, signed_request(dev, "GET", users + "/ops?since=0&limit=100", "", next_nonce()));
  put(dir, signed_request(dev, "PUT", users + "/blobs/" + std::string(64, 'a'), "abc", next_nonce()));
  put(dir, signed_request(dev, "GET", users + "/devices", "", next_nonce()));
  put(dir, signed_request(dev, "DELETE", users + "/devices/d1000000-0000-4000-8000-000000000002", "", next_nonce()));
  put(dir, signed_request(revoked, "GET", users + "/devices", "", next_nonce()));
  // This key and id are not in the target's store, unlike the revoked device above, which is there
  // but marked revoked.
  put(dir, signed_request(stranger, "GET", users + "/devices", "", next_nonce()));
  // Correctly signed, but stamped 1,000,000 ms (16 min 40 s) before the target's clock.
  put(dir, signed_request(dev, "GET", users + "/epochs", "", next_nonce(), "1749999000000"));
  // The signer belongs to the account ending in 001, while the path names the one ending in 009.
  put(dir, signed_request(dev, "GET", "/v1/users/a1000000-0000-4000-8000-000000000009/devices", "", next_nonce()));
  // The signed values travel in the query here, so the request has no X- headers and reaches
  // signed_by_query instead.
  const std::string live = velbrin::sync::wire::live::stream_url("", dev, kAccount, kNow, next_nonce());
  put(dir, "GET " + live + " HTTP/1.1\r\nHost: relay\r\nAccept: text/event-stream\r\n\r\n");

  put(dir, "POST /v1/users HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  put(dir, "GET /v1/health HTTP/1.1\r\nHost: relay\r\n\r\n");
  put(dir, "GET /v1/pair/status?token=t HTTP/1.0\r\n\r\n");
  // %61 is an encoded "a".
  put(dir, "GET /v1/users/%61/ops HTTP/1.1\r\nHost: relay\r\n\r\n");
  put(dir, "POST /v1/users HTTP/1.1\r\nHost: relay\r\n\r\n");
  put(dir, "POST /v1/users HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  put(dir, "POST /v1/users HTTP/1.1\r\nHost: relay\r\nContent-Length: -1\r\n\r\n");
  // Announces about 100 GB and sends no body, so the refusal has to come from the head alone.
  put(dir, "PUT " + users + "/attachments/x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  put(dir, "GET " + users + "/ops HTTP/1.1\r\nX-Device-Id: a\r\nX-Device-Id: b\r\nX-Timestamp: 1\r\nX-Nonce: n\r\nX-Sig: s\r\n\r\n");
  return 0;
}
