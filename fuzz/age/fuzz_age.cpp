// libFuzzer target for age v1 files, age keys in their Bech32 text and BIP-39 phrases.
//
// Input: one mode byte, then the bytes.
//   mode 0: an age file, read with the fixed identity below (header, unwrap, whole payload);
//   mode 1: a recipient ("age1..."), an identity ("AGE-SECRET-KEY-1...") and plain Bech32;
//   mode 2: a recovery phrase.
// Beyond "no crash": a key text the reader accepts must be written back as the same key.
// The identity is a fuzzing fixture made by age-keygen; it guards nothing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sync/primitives/age.h"
#include "sync/primitives/bech32.h"
#include "sync/primitives/bip39.h"

namespace age = velbrin::sync::primitives::age;
namespace primitives = velbrin::sync::primitives;

namespace {

const age::Identity& identity() {
  static const age::Identity id =
      std::move(*age::parse_identity("AGE-SECRET-KEY-1MEVMDX2NUTXPHCHJUK53J8PAC0KXUHKVVJ2SSJ8P0SLJR2CR2K7QFRJ64T"));
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (data[0] % 3) {
    case 0: {
      auto reader = age::Reader::open(bytes);
      if (!reader) break;
      (void)reader->is_passphrase();
      if (reader->unwrap(identity())) (void)reader->read_all();
      break;
    }
    case 1: {
      if (auto r = age::parse_recipient(text)) {
        auto again = age::recipient_text(r->public_key);
        if (!again || !age::parse_recipient(*again) || age::parse_recipient(*again)->public_key != r->public_key)
          std::abort();
      }
      if (auto id = age::parse_identity(text)) {
        auto again = age::identity_text(id->secret.span());
        if (!again || !age::parse_identity(*again) || age::parse_identity(*again)->public_key != id->public_key)
          std::abort();
      }
      (void)primitives::bech32_decode(text);
      break;
    }
    case 2:
      if (auto m = primitives::Mnemonic::parse(text)) (void)m->word_count();
      break;
  }
  return 0;
}
