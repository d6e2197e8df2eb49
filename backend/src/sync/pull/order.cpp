/*
 * Puts a page of relay entries in merge order: by user_seq, with the kind's priority deciding only
 * between equal numbers. The pass relies on this to read a page's lowest and highest sequence from
 * its ends.
 */
#include <algorithm>

#include "sync/pull/pull.h"

namespace velbrin::sync::pull {

std::uint8_t merge_priority(std::string_view op_kind) {
  if (op_kind == "setting_op") return 0;
  if (op_kind == "lineage_op") return 1;
  if (op_kind == "page_blob") return 2;
  if (op_kind == "pin_op") return 3;
  if (op_kind == "page_yjs") return 4;
  if (op_kind == "tombstone") return 5;
  return 6;
}

void sort_for_merge(std::vector<wire::RemoteOp>& ops) {
  std::stable_sort(ops.begin(), ops.end(), [](const wire::RemoteOp& a, const wire::RemoteOp& b) {
    if (a.user_seq != b.user_seq) return a.user_seq < b.user_seq;
    return merge_priority(a.op_kind) < merge_priority(b.op_kind);
  });
}

}  // namespace velbrin::sync::pull
