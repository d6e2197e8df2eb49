// JSON text as the version 1 update format carries it (embeds, format values and the entries of
// legacy JSON content), and the conversion of version 2 `any` values into that text.
//
//   if (!json_text_valid(s.data, s.size)) ...        // what JSON.parse would accept
//   any_to_json(cursor, out);                         // JSON.stringify of the next `any` value
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/yjs/lib0.h"

namespace velbrin::sync::yjs {

// True when [p, p + n) is one JSON value with optional surrounding white space, by the grammar
// JSON.parse accepts. Iterative: nesting depth costs heap, not stack.
bool json_text_valid(const uint8_t* p, size_t n);

// Reads one `any` value from c and appends the text JSON.stringify gives for it: object keys in
// JavaScript property order (array-index keys ascending, then first insertion; a repeated key
// keeps its first place and its last value; "__proto__" dropped), undefined members left out,
// undefined array entries and non-finite numbers as null, byte arrays as index-keyed objects.
// Two cases have no JSON form in the reference and get the nearest one: undefined at the top
// level becomes null, a 64-bit integer becomes its decimal digits. Errors go to c.
void any_to_json(Cursor& c, std::vector<uint8_t>& out, int depth = 0);

// The text JavaScript's Number.prototype.toString gives for a finite double.
std::string js_number_text(double v);

}  // namespace velbrin::sync::yjs
