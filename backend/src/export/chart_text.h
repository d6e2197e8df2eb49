// The diagram text of a chart block (the text mermaid draws), made from its `kind` and `source`
// as the front end makes it: labels lose their quotes, angle brackets and line breaks, identifiers
// keep only letters, digits and "_", and a mind map is cut at 8 levels and 200 branches.
//
//   export_::chart_diagram_text(kind, source)
//       // "flowchart TB\n  a[\"start\"]\n  a --> b", or "" for a missing or unknown kind or source
#pragma once

#include <string>

#include "export/js_values.h"

namespace velbrin::export_ {

// Null pointers are absent attributes.
std::string chart_diagram_text(const doc::Value* kind, const doc::Value* source);

}  // namespace velbrin::export_
