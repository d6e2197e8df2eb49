#include "sync/merge/merge.h"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "commands/document_walk.h"
#include "json/parse.h"
#include "logging/log.h"
#include "sync/merge/attachment_handler.h"
#include "sync/merge/gates.h"
#include "sync/merge/object_handlers.h"
#include "sync/merge/page_handlers.h"
#include "sync/merge/payload.h"

namespace velbrin::sync::merge {
namespace {

using Handler = Step (*)(const db::Connection&, const nlohmann::json&, std::int64_t);

Step merge_tombstone(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp) {
  const std::string op = read_sub_op(payload);
  if (op == "delete_page") return merge_delete_page(conn, payload, stamp);
  if (op == "cleanup_orphan_page") return merge_cleanup_orphan_page(conn, payload, stamp);
  if (op == "delete_pin") return merge_delete_pin(conn, payload, stamp);
  if (op == "delete_lineage") return merge_delete_lineage(conn, payload, stamp);
  if (op == "fold_lineage") return merge_fold_lineage(conn, payload, stamp);
  return MergeOutcome::UnknownSubOp;
}

Step merge_attachment(const db::Connection& conn, const nlohmann::json& payload, std::int64_t) {
  return merge_attachment_blob(conn, payload);
}

Handler handler_for(std::string_view kind) {
  if (kind == "pin_op") return merge_pin_op;
  if (kind == "page_yjs") return merge_page_yjs;
  if (kind == "page_blob") return merge_page_blob;
  if (kind == "tombstone") return merge_tombstone;
  if (kind == "setting_op") return merge_setting_op;
  if (kind == "lineage_op") return merge_lineage_op;
  if (kind == "attachment_blob") return merge_attachment;
  return nullptr;
}

}  // namespace

std::string MergeError::display() const { return fmt::format("merge db error: {}", message); }

MergeResult apply_remote_op(db::Connection& conn, std::string_view op_kind, std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Depth is checked before the text becomes a tree: a payload or a page document from a peer
  // that nests deeper than any editor document is refused, so no copy or walk of it can exhaust
  // the stack.
  if (commands::document_too_deep(text)) {
    logging::logger(kLogTarget)->warn("merge: payload JSON parse failed (op_kind={}): {}", op_kind,
                                      commands::kDocumentTooDeep);
    return MergeOutcome::Malformed;
  }
  auto doc = json::parse_strict(text);
  if (!doc) {
    logging::logger(kLogTarget)->warn("merge: payload JSON parse failed (op_kind={}): {}", op_kind, doc.error().message);
    return MergeOutcome::Malformed;
  }
  if (const nlohmann::json* fields = read_fields(*doc)) {
    auto content = fields->find("content_json");
    if (content != fields->end() && content->is_string() &&
        commands::document_too_deep(content->get_ref<const std::string&>())) {
      // Never valid here or on any device: skipped for good rather than held for replay.
      logging::logger(kLogTarget)->warn("merge: page document refused (op_kind={}): {}", op_kind,
                                        commands::kDocumentTooDeep);
      return MergeOutcome::Skipped;
    }
  }
  const std::int64_t stamp = read_stamp(*doc);
  const Handler handler = handler_for(op_kind);
  if (!handler) return MergeOutcome::UnknownKind;

  // One operation is applied whole or not at all. A savepoint, not BEGIN: the caller may already
  // hold a transaction around the pull. An operation held for replay (3) is rolled back as well:
  // it will be merged again in full, so nothing of this attempt may stay.
  MergeOutcome outcome = MergeOutcome::Applied;
  bool held = false;
  try {
    auto r = db::with_savepoint(conn, "velbrin_merge_op", [&]() -> Result<void> {
      auto step = handler(conn, *doc, stamp);
      if (!step) return fail(db_error_text(step.error()));
      outcome = *step;
      held = outcome == MergeOutcome::Malformed;
      return held ? fail("held") : ok();
    });
    if (held) return MergeOutcome::Malformed;
    if (!r) return std::unexpected(MergeError{r.error().message});
  } catch (const std::exception& e) {
    return std::unexpected(MergeError{e.what()});
  }
  return outcome;
}

}  // namespace velbrin::sync::merge
