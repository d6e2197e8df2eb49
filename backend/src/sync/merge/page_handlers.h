// Handlers of the operations that change pages: page_blob (creation, content saves, focus line,
// reflection, trail assignment), page_yjs (Yjs updates) and the tombstones "delete_page" and
// "cleanup_orphan_page". Called only by apply_remote_op with the parsed payload and its stamp.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "sync/merge/gates.h"

namespace velbrin::sync::merge {

Step merge_page_blob(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_page_yjs(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_delete_page(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_cleanup_orphan_page(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);

}  // namespace velbrin::sync::merge
