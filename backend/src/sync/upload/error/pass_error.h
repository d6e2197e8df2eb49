// The failure of a sync pass (upload or pull): a local failure (`Db`, shown "db: " + text) or a
// relay failure carried unchanged (`Wire`, shown by its own text; a throttled answer keeps its
// retry-after for the worker's back-off).
//
//   PassResult<UploadStats> r = upload::run_pass(...);
//   if (!r) { log(r.error().text()); auto wait = r.error().retry_after(); }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "error/error.h"
#include "sync/wire/error.h"

namespace velbrin::sync::upload {

struct SyncPassError {
  struct Db {
    std::string text;
  };
  std::variant<Db, wire::WireError> failure;

  [[nodiscard]] static SyncPassError db(std::string text) { return SyncPassError{Db{std::move(text)}}; }
  [[nodiscard]] static SyncPassError db(const Error& e) { return db(e.message); }
  [[nodiscard]] static SyncPassError wire(wire::WireError e) { return SyncPassError{std::move(e)}; }

  [[nodiscard]] bool is_db() const { return std::holds_alternative<Db>(failure); }
  // The relay failure, or null for a local one.
  [[nodiscard]] const wire::WireError* wire_error() const { return std::get_if<wire::WireError>(&failure); }
  // "db: {text}" or the relay failure's own text.
  [[nodiscard]] std::string text() const;
  // The retry-after of a throttled relay answer that carried one.
  [[nodiscard]] std::optional<std::uint64_t> retry_after() const;
};

template <typename T>
using PassResult = std::expected<T, SyncPassError>;

inline std::unexpected<SyncPassError> pass_fail(SyncPassError e) { return std::unexpected<SyncPassError>(std::move(e)); }
inline std::unexpected<SyncPassError> db_fail(std::string text) { return pass_fail(SyncPassError::db(std::move(text))); }
inline std::unexpected<SyncPassError> db_fail(const Error& e) { return pass_fail(SyncPassError::db(e)); }
inline std::unexpected<SyncPassError> wire_fail(wire::WireError e) { return pass_fail(SyncPassError::wire(std::move(e))); }

}  // namespace velbrin::sync::upload
