// libFuzzer target for velbrin_cli's seed file reader.
//
// The whole input is the seed file's text. Every page the reader accepts also goes through the
// two conversions the import applies to it: its date token (against a fixed day, so a run does
// not depend on the clock) and its plain-text content.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "bin/cli/seed_format.h"

namespace cli = velbrin::bin::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seed = cli::parse_seed(text);
  if (!seed) return 0;
  const std::chrono::sys_days today{std::chrono::year{2026} / 3 / 14};
  for (const auto& page : seed->pages) {
    (void)cli::resolve_date_token(page.date, today);
    if (page.content) (void)cli::content_to_doc(*page.content);
  }
  return 0;
}
