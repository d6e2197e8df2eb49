/*
 * Classifies code points as word characters and lower-cases text through ICU while tolerating
 * broken UTF-8. Lower-casing walks the text with the decoder, gathers valid sequences into runs,
 * converts each run by way of UTF-16 and copies the invalid bytes between runs unchanged. The
 * functions share no state between calls.
 */
#include "search/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace velbrin::search {

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Needs i < s.size(), because s[i] is read before the bounds check. `out` is written only on
// success. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC and the answer is 3.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point for each length, indexed by len. C0 80 decodes to 0, which is below 0x80,
  // so this overlong form is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

namespace {

// Lower-cases one run of valid UTF-8.
std::string lower_valid(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes; the extra unit leaves room for a
  // terminator.
  std::vector<UChar> src(s.size() + 1);
  int32_t src_len = 0;
  u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &src_len, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  std::vector<UChar> dst(static_cast<std::size_t>(src_len) * 3 + 4);
  err = U_ZERO_ERROR;
  const int32_t dst_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out(static_cast<std::size_t>(dst_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), dst_len, &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  std::string out;
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // The pending run goes out before the bad byte to keep the order, and stepping one byte lets
      // decoding resume right after it: 41 FF 42 becomes 61 FF 62.
      out += lower_valid(s.substr(run, i - run));
      out.push_back(s[i]);
      run = ++i;
    } else {
      i += n;
    }
  }
  out += lower_valid(s.substr(run));
  return out;
}

}  // namespace velbrin::search
