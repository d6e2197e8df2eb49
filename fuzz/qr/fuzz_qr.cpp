// libFuzzer target for the pairing code a joining device reads (the QR payload).
//
// The code is read as the join command reads it: trimmed, parsed strictly (one object, no
// repeated key), its relay URL checked, its token read as a UUID and its pair secret as base64.
// Beyond "no crash": a code the reader accepts must read back the same after it is written again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encoding/base64.h"
#include "sync/config/sync_config.h"
#include "sync/primitives/uuid.h"
#include "sync/wire/pairing.h"
#include "text/white_space.h"

namespace wire = velbrin::sync::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = wire::parse_qr_payload(velbrin::text::trim(text));
  if (!code) return 0;
  (void)velbrin::sync::config::validate_relay_url(code->relay);
  (void)wire::check_relay_url(code->relay);
  (void)velbrin::sync::primitives::Uuid::parse(code->tok);
  if (code->sec) (void)velbrin::encoding::base64_decode_strict(*code->sec);

  auto again = wire::parse_qr_payload(wire::write_qr_payload(*code));
  if (!again || again->relay != code->relay || again->uid != code->uid || again->tok != code->tok ||
      again->sec != code->sec)
    std::abort();
  return 0;
}
