/*
 * Trims and tests UTF-8 text for Unicode white space, decoding only the characters at its edges.
 * Results are views into the caller's bytes, so they live no longer than those do. Malformed bytes
 * count as ordinary text and stop the trimming.
 */
#include "text/white_space.h"

#include <cstdint>

namespace velbrin::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Length in bytes of the white-space code point that starts at s[i], or 0.
std::size_t ws_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::size_t left = s.size() - i;
  const std::uint8_t b0 = b(i);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && left >= 2 && (b(i + 1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    // The lower bound refuses overlong forms: C0 A0 would otherwise decode to 0x20 and pass as a
    // space.
    return c >= 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && left >= 3 && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;
  }
  return 0;  // every white-space code point fits in three bytes
}

// True when the bytes s[i..end) are exactly one white-space code point.
bool ws_ending_at(std::string_view s, std::size_t end, std::size_t& start) {
  // Tries one, two and three bytes back. The match must be exactly len long: before the end of "
  // é", three bytes back finds a space, but its length of 1 shows that it does not reach the end.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t i = end - len;
    if (ws_at(s, i) == len) {
      start = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = ws_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  std::size_t start = 0;
  while (end > 0 && ws_ending_at(s, end, start)) end = start;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// An empty string counts as blank.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace velbrin::text
