// Unicode character rules of the search texts, from ICU (never from the process locale):
// which characters form words of a query, and the full lower-casing of the mention search.
//
//   search::is_alphanumeric(U'²');            // true: numeric (No)
//   search::to_lower_full("PLAN İ");          // "plan i̇"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velbrin::search {

// The Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Full (not simple) Unicode lower-casing, locale-independent; invalid UTF-8 bytes are kept.
std::string to_lower_full(std::string_view s);
// Decodes one UTF-8 sequence at s[i] into `out`; answers its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);

}  // namespace velbrin::search
