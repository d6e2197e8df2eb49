// libFuzzer target for the Yjs update decoder and fold.
//
// Input: a varuint L, then the prior state (L - 1 bytes; L = 0 means none), then the update.
// Beyond "no crash, no leak, no hang", a successful fold must give output the fold reads back:
// folding it alone succeeds and is from then on a fixed point, and folding it into itself gives
// the same structs. (Parent-key flags that no decoder reads may differ: a lone update keeps
// them as written, a merge of two writes them as the reference's merge does.)
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/yjs/apply_update.h"
#include "sync/yjs/lib0.h"

using velbrin::sync::yjs::Cursor;
using velbrin::sync::yjs::fold_updates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  uint64_t prior_len = c.read_var_uint();
  if (!c.ok()) return 0;
  std::span<const uint8_t> prior;
  if (prior_len > 0) {
    if (prior_len - 1 > c.remaining()) return 0;
    prior = std::span<const uint8_t>(c.position(), static_cast<size_t>(prior_len - 1));
  }
  const uint8_t* rest = c.position() + prior.size();
  std::span<const uint8_t> update(rest, static_cast<size_t>(data + size - rest));

  auto merged = fold_updates(prior, update);
  if (!merged) return 0;
  auto alone = fold_updates({}, *merged);
  if (!alone) std::abort();
  auto again = fold_updates({}, *alone);
  if (!again || *again != *alone) std::abort();
  auto twice = fold_updates(*alone, *alone);
  if (!twice || twice->size() != alone->size()) std::abort();
  auto twice_alone = fold_updates({}, *twice);
  if (!twice_alone || *twice_alone != *twice) std::abort();
  return 0;
}
