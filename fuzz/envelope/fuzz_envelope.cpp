// libFuzzer target for the sealed operation envelope and the authored-operation record.
//
// Input: one mode byte, then the bytes.
//   even mode: the bytes are a sealed envelope, opened under the fixed content key;
//   odd mode:  the bytes are an envelope's plaintext, sealed here under the fixed key and opened
//              again, so the mutations reach the author record's reader past the AEAD.
// Every opened operation goes through the author check against the fixed user-signing key.
// Beyond "no crash, no leak": opening what was sealed must give back the identifier and the
// plaintext, and a record the reader accepts must read back the same after it is written again
// when its texts are of the kind the writer is for (base64 and UUID characters, which it writes
// without escaping).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sync/envelope.h"
#include "sync/op_auth.h"
#include "sync/primitives/ed25519.h"

namespace env = velbrin::sync::envelope;
namespace op_auth = velbrin::sync::op_auth;
namespace primitives = velbrin::sync::primitives;

namespace {

constexpr std::array<std::uint8_t, 32> kContentKey = {
    0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
    0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};
constexpr std::array<std::uint8_t, 16> kOpId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4c, 0xde,
                                                0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};

const primitives::Ed25519PublicKey& user_sign_pub() {
  static const primitives::Ed25519PublicKey pub = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x07);
    return primitives::Ed25519SigningKey::from_seed(seed).public_key();
  }();
  return pub;
}

void open_and_check(std::span<const std::uint8_t> sealed) {
  auto opened = op_auth::open_authored(kContentKey, sealed);
  if (!opened) {
    (void)opened.error().debug();
    return;
  }
  (void)op_auth::describe(op_auth::check_author(*opened, user_sign_pub()));
}

bool plain(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool seal_here = (data[0] & 1) != 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  if (!seal_here) {
    auto opened = env::decrypt_op(kContentKey, rest);
    if (!opened) (void)env::debug_name(opened.error());
    open_and_check(rest);
    return 0;
  }

  const auto sealed = env::encrypt_op(kContentKey, kOpId, rest);
  if (sealed.size() != env::kIdSize + rest.size() + env::kTagSize) std::abort();
  auto opened = env::decrypt_op(kContentKey, sealed);
  if (!opened || opened->id != kOpId || opened->plaintext != std::vector<std::uint8_t>(rest.begin(), rest.end()))
    std::abort();

  auto record = op_auth::parse_authored_envelope(rest);
  if (record && plain(record->p) && plain(record->aid) && plain(record->apk) && plain(record->osig) &&
      plain(record->asig)) {
    const std::string again = op_auth::write_authored_envelope(*record);
    auto reread = op_auth::parse_authored_envelope(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
    if (!reread || reread->av != record->av || reread->p != record->p || reread->aid != record->aid ||
        reread->apk != record->apk || reread->osig != record->osig || reread->asig != record->asig)
      std::abort();
  }
  open_and_check(sealed);
  return 0;
}
