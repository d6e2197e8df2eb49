// Supersession of unsent saves: a content save recorded while an earlier save of the same field
// is still unsent (state 'local_only', not sealed yet) replaces it, in the recording's own
// transaction, so that the log keeps one unsent save per field and the upload sends only what
// still matters. Newest wins per field on every device, so no device could ever show the one
// dropped.
//
//   auto prior = op_log::supersede::take_over(conn, op);   // before the new row is inserted
//
// The content saves: page_blob save_page_content, save_trail_content (per trail),
// update_what_matters_now and update_what_shifted; pin_op update_pin_content (an earlier save
// goes only when the newer one carries every field it carried). A living document's page_yjs
// updates are folded instead: the unsent updates and the new one become one update (the native
// fold), so nothing they carry is lost; updates older than the page's newest tombstone stay as
// they are, since a deletion divides what counts from what does not.
//
// A row the upload pass has sealed (ciphertext present) is never touched: it may be on its way to
// the relay. A row selected but not sealed yet may go; the pass seals only a row still unsealed.
#pragma once

#include <cstdint>

#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::op_log::supersede {

// Whether op is a content save (or a living-document update) that supersession applies to.
bool applies_to(const NewOp& op);

// Removes the unsent saves that op replaces; for a page_yjs op, first folds their updates into
// op's own "fields"."update". Caller is inside the recording's transaction, before the insert of
// op. Answers how many rows went. A failure leaves op as it was and should fail the recording.
[[nodiscard]] Result<std::int64_t> take_over(const db::Connection& conn, NewOp& op);

}  // namespace velbrin::op_log::supersede
