// libFuzzer target for the strict JSON reader (one value, no repeated key, valid UTF-8, numbers
// kept as written, bounded depth).
// Beyond "no crash": a value it accepts, written out again, is read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = velbrin::json::parse_strict(text);
  if (!doc) return 0;
  auto again = velbrin::json::parse_strict(doc->dump());
  if (!again || *again != *doc) std::abort();
  return 0;
}
