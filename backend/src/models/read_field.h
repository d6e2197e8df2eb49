// Internal to the record readers: reads one field of a row and ends the reading at the first
// failure, handing the row reader's error text back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

#define VELBRIN_READ_FIELD(dst, expr)        \
  do {                                       \
    auto velbrin_field_ = (expr);            \
    if (!velbrin_field_) return fail(velbrin_field_.error()); \
    (dst) = std::move(*velbrin_field_);      \
  } while (0)

namespace velbrin::models::detail {

// TEXT gives the text; NULL, any other storage class or a missing column gives absent.
inline std::optional<std::string> lenient_text(const db::Row& row, std::string_view column) {
  auto idx = row.index_of(column);
  if (!idx || row.storage_class(*idx) != db::StorageClass::Text) return std::nullopt;
  auto t = row.text(*idx);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// INTEGER gives (value != 0); NULL, any other storage class or a missing column gives false.
inline bool lenient_bool(const db::Row& row, std::string_view column) {
  auto idx = row.index_of(column);
  if (!idx || row.storage_class(*idx) != db::StorageClass::Integer) return false;
  auto v = row.integer(*idx);
  return v && *v != 0;
}

template <typename T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace velbrin::models::detail
