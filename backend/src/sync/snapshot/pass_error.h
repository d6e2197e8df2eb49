// The two forms of a failed pass, as the pull pass and the bootstrap build them.
#pragma once

#include <string>

#include "sync/config/sync_config.h"
#include "sync/wire/error.h"

namespace velbrin::sync::snapshot {

inline config::SyncPassError db_failure(std::string text) {
  config::SyncPassError e;
  e.kind = config::SyncPassError::Kind::Db;
  e.text = std::move(text);
  return e;
}

inline config::SyncPassError wire_failure(wire::WireError w) {
  config::SyncPassError e;
  e.kind = config::SyncPassError::Kind::Wire;
  e.wire = std::move(w);
  return e;
}

}  // namespace velbrin::sync::snapshot
