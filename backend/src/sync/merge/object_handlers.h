// Handlers of the operations on pins (shared_objects), trails (lineages) and settings, with their
// tombstones "delete_pin", "delete_lineage" and "fold_lineage". Row gates: an update applies when
// the row's applied_hlc_ts is strictly below the stamp, and sets it to the stamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "sync/merge/gates.h"

namespace velbrin::sync::merge {

Step merge_pin_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_lineage_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_setting_op(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_delete_pin(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_delete_lineage(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);
Step merge_fold_lineage(const db::Connection& conn, const nlohmann::json& payload, std::int64_t stamp);

// Settings that belong to one device and are never taken from another.
bool is_device_local_setting(std::string_view key);

// "SELECT COUNT(*) FROM shared_objects WHERE id = ?" / the same for settings by key.
[[nodiscard]] Result<std::int64_t> read_pin_count(const db::Connection& conn, std::string_view id);
[[nodiscard]] Result<std::int64_t> read_setting_count(const db::Connection& conn, std::string_view key);
// The trail's parent; absent when NULL or when there is no such trail.
[[nodiscard]] Result<std::optional<std::string>> lineage_parent(const db::Connection& conn, std::string_view id);

}  // namespace velbrin::sync::merge
