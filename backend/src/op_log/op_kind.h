// Operation kinds: texts of 1 to 32 bytes matching ^[a-z][a-z0-9_]{0,31}$ (ASCII only).
//
//   if (!op_log::is_valid_op_kind(kind)) return fail(op_log::invalid_op_kind_text(kind));
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace velbrin::op_log {

inline constexpr std::string_view kPageBlob = "page_blob";
inline constexpr std::string_view kPageYjs = "page_yjs";
inline constexpr std::string_view kPinOp = "pin_op";
inline constexpr std::string_view kLineageOp = "lineage_op";
inline constexpr std::string_view kSettingOp = "setting_op";
inline constexpr std::string_view kTombstone = "tombstone";
inline constexpr std::string_view kAttachmentBlob = "attachment_blob";

bool is_valid_op_kind(std::string_view text);

// "invalid op kind {} — must match ^[a-z][a-z0-9_]{0,31}$"
std::string invalid_op_kind_text(std::string_view text);

// The kind valid, or the invalid-kind error.
Result<void> check_op_kind(std::string_view text);

// The kind text "tombstone", for the callers that record page, pin and trail tombstones.
std::string_view op_kind_tombstone();

}  // namespace velbrin::op_log
