// Writes the seed inputs of the envelope target into the folder given: sealed authored records
// under the target's fixed content key (mode byte 0), their plaintexts (mode byte 1), and the
// unauthored and truncated forms. Built on demand: cmake --build build/debug --target fuzz_seeds_envelope
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sync/envelope.h"
#include "sync/keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/ed25519.h"

namespace op_auth = velbrin::sync::op_auth;
namespace primitives = velbrin::sync::primitives;

namespace {

void put(const std::string& dir, const std::string& name, std::uint8_t mode, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const std::array<std::uint8_t, 16> op_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4c, 0xde,
                                              0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x07);
  const auto user_sign = primitives::Ed25519SigningKey::from_seed(seed);
  const auto device = velbrin::sync::keys::generate_device_identity();

  const char* payloads[] = {
      "",
      R"({"kind":"page_upsert","page_id":"0c1b9a52-5b8e-4f0e-9a51-3f1f3b2d8e11","date":"2026-03-01"})",
      R"({"kind":"trail_delete","trail_id":"7f3e2a10-1c4d-4b6a-8e9f-0a1b2c3d4e5f"})",
      "\x01\x02\x03 not json",
  };
  int n = 0;
  for (const char* p : payloads) {
    const auto payload = text(p);
    const auto sealed = op_auth::seal_authored(key, op_id, payload, device, user_sign);
    put(dir, "sealed-" + std::to_string(n), 0, sealed);
    auto opened = velbrin::sync::envelope::decrypt_op(key, sealed);
    if (opened) put(dir, "record-" + std::to_string(n), 1, opened->plaintext);
    ++n;
  }
  // Envelopes whose plaintext is no author record, and a truncated one.
  put(dir, "unauthored", 0, velbrin::sync::envelope::encrypt_op(key, op_id, text("{\"kind\":\"x\"}")));
  put(dir, "record-array", 1, text(R"([1,"","00000000-0000-4000-8000-000000000000","AA==","AA==","AA=="])"));
  put(dir, "truncated", 0, std::vector<std::uint8_t>(op_id.begin(), op_id.end()));
  return 0;
}
