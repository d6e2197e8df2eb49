// The server store's schema, created and migrated by the relay when it opens the database: an
// ordered list of versions, each applied once, recorded in relay_schema. Safe when several relay
// processes start at once: the work happens in one transaction under an advisory lock, so the
// second process waits and then finds the schema current.
//
//   if (auto r = pg::migrate_schema(conn); !r) fail(r.error().message);
#pragma once

#include <cstdint>

#include "error/error.h"
#include "relay/src/pg_connection.h"

namespace velbrin::relay::pg {

// The advisory lock keys the relay takes (the two-key form never meets the one-key form).
inline constexpr std::int64_t kSchemaLock = 0x76656c62'72656c01;   // the schema migration
inline constexpr std::int64_t kSignUpLock = 0x76656c62'72656c02;   // a single-user relay's one sign-up
inline constexpr std::int32_t kProcessLockClass = 0x76656c62;       // (class, process id): a live relay process

// The channel every relay process listens on; the payload is the changed account's id.
inline constexpr const char* kChangeChannel = "velbrin_relay";

[[nodiscard]] Result<void> migrate_schema(Connection& c);

}  // namespace velbrin::relay::pg
