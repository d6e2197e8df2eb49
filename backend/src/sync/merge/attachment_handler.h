// Handler of attachment_blob operations: references to sealed objects on the relay, their
// retractions, and the earlier inline form whose bytes travel in the payload. No clock gate: an
// existing row keeps its own object address and only learns one it did not have.
//
// The peer's blob_hash becomes a file name in the blob store and object_key an address on the
// relay, so both must be 64 lower-case hexadecimal characters, and size_bytes must not be
// negative; anything else is a malformed payload (3).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "sync/merge/gates.h"

namespace velbrin::sync::merge {

Step merge_attachment_blob(const db::Connection& conn, const nlohmann::json& payload);

}  // namespace velbrin::sync::merge
