// Folding Yjs updates: the state a page keeps (`yjs_state`) absorbs an update from another device.
//
//   auto merged = sync::yjs::apply_update(stored_state, update_bytes);
//   if (!merged) log(merged.error().message);   // "prior state decode: ..." / "update decode: ..."
//
// The fold works on structs, never on a document model: it takes the union of both updates per
// client (higher client ids first, clocks ascending), cuts structs that overlap partially (by
// UTF-16 units for text), keeps structs whose dependencies are missing, marks the holes between
// them with Skip structs, and merges the delete sets. Loading the result into a fresh document
// gives the same document as applying the prior state and then the update.
//
// Either input may be in the version 1 or the version 2 update encoding: a buffer that parses
// completely as version 1 is read as version 1, otherwise as version 2. The result is always
// version 1, the form the editor reads and writes. An empty prior state counts as none.
//
// Bad input never crashes and never makes it loop: it returns an error. Every length is checked
// against the bytes left before anything is read or allocated, and the work and memory stay
// proportional to the input: for real documents the fold's peak heap (result included) is under
// twice the input; contrived inputs with a run per few bytes cost a bookkeeping record per run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"

namespace velbrin::sync::yjs {

[[nodiscard]] Result<std::vector<std::uint8_t>> apply_update(const std::optional<std::vector<std::uint8_t>>& prior,
                                                             std::span<const std::uint8_t> update);

// The same fold over plain byte views; an empty prior means none.
[[nodiscard]] Result<std::vector<std::uint8_t>> fold_updates(std::span<const std::uint8_t> prior,
                                                             std::span<const std::uint8_t> update);

// What `state` holds beyond what `earlier` holds from its start, as the reference's
// diffUpdate(state, encodeStateVectorFromUpdate(earlier)) gives it: per client the structs past
// the clock up to which `earlier` has that client without a hole (one across it is cut), and the
// whole delete set of `state`. Folded over `earlier`, it gives the same document as `state` does.
// An empty `earlier` gives all of `state`. Version 1 out, either encoding in.
[[nodiscard]] Result<std::vector<std::uint8_t>> update_since(std::span<const std::uint8_t> state,
                                                             std::span<const std::uint8_t> earlier);

// Upper bound on the structs one input may declare, per byte of input. The version 2 columns can
// repeat a value without spending bytes; real updates stay far below one struct per byte.
inline constexpr std::uint64_t kMaxStructsPerByte = 4;

}  // namespace velbrin::sync::yjs
