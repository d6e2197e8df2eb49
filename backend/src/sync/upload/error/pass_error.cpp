/*
 * Turns a failed sync pass into display text and a back-off delay; only a throttled relay answer
 * can carry a delay, so a local database failure yields none.
 */
#include "sync/upload/error/pass_error.h"

namespace velbrin::sync::upload {

std::string SyncPassError::text() const {
  if (const auto* d = std::get_if<Db>(&failure)) return "db: " + d->text;
  return wire::display_wire_error(std::get<wire::WireError>(failure));
}

std::optional<std::uint64_t> SyncPassError::retry_after() const {
  const auto* w = wire_error();
  if (!w) return std::nullopt;
  if (const auto* t = std::get_if<wire::wire_error::Throttled>(w)) return t->retry_after;
  return std::nullopt;
}

}  // namespace velbrin::sync::upload
