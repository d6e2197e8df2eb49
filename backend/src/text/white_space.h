// Unicode White_Space trimming of UTF-8 text: the 25 code points of the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), which is what "empty after trimming white space" means everywhere.
//
//   text::trim("\u00a0 note \u3000") == "note"
//   text::is_blank("\t\u2003\n") == true
//
// Invalid UTF-8 is never white space: trimming stops at the first byte that does not begin a
// white-space code point.
#pragma once

#include <string_view>

namespace velbrin::text {

bool is_white_space(char32_t c);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// True when nothing but white space remains after trimming (the empty text included).
bool is_blank(std::string_view s);

}  // namespace velbrin::text
