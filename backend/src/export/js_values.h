// The text forms the front end's writers give to JSON values, for the native writer that must
// produce the same bytes from the same document: String(v), Number(v), truthiness, JSON.stringify,
// trim() and \s (the script language's own white-space set, which is not Unicode White_Space),
// encodeURI, and lengths in UTF-16 code units.
//
//   js::number_text(2.0) == "2"               js::stringify(*tree.parse("{\"b\":1,\"2\":0}")) == "{\"2\":0,\"b\":1}"
//   js::to_number(tree.parse("\" 3 \"")) == 3.0   js::encode_uri("a b/é") == "a%20b/%C3%A9"
//
// Text is UTF-8 throughout; a byte that does not begin a valid sequence counts as one code unit
// and is never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "export/document_tree.h"

namespace velbrin::export_::js {

using doc::Value;

// WhiteSpace and LineTerminator: what trim() removes and what \s matches.
bool is_space(char32_t c);
// The code point at `at` and its length in bytes (an invalid byte: U+FFFD, length 1).
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number.prototype.toString(): the shortest digits that read back as the same double.
std::string number_text(double v);
// String(v) of a value that is present (undefined is the caller's business).
std::string to_string(const Value& v);
void append_string(std::string& out, const Value& v);
// Number(v); a null pointer is undefined (NaN).
double to_number(const Value* v);
// Whether the value (a null pointer is undefined) counts as true.
bool truthy(const Value* v);
// JSON.stringify(v): object members in the order the script's objects keep them (integer keys
// first, ascending; then the others as read), numbers as number_text.
std::string stringify(const Value& v);
// encodeURI(s): every byte outside the URI characters percent-encoded, upper-case hex.
std::string encode_uri(std::string_view s);
// The length of a text in UTF-16 code units.
std::size_t utf16_length(std::string_view s);

}  // namespace velbrin::export_::js
