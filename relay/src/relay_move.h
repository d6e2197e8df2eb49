// Moving a single-machine relay onto PostgreSQL: `velbrin_relay migrate --from DIR --to URL`
// copies the relay folder's SQLite rows (unexpired nonces included) and its content files into
// the database that a relay started with `--database URL` serves, so that enrolled devices go on
// syncing against it without enrolling again.
//
//   auto r = relay::migrate_relay("/srv/relay", "postgresql://relay@db/relay", std::cout);
//
// Every blob and object file is hashed on the way and must match its name and size. The copy is
// made in short transactions, each complete on its own, so a run that was interrupted is finished
// by running it again. Each run ends by comparing every table of the folder with the database and
// every stored blob and object with its hash; a run after a complete copy changes nothing and only
// verifies. The database must hold nothing but what this folder's copy put there.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "error/error.h"

namespace velbrin::relay {

[[nodiscard]] Result<void> migrate_relay(const std::filesystem::path& from, const std::string& to_url, std::ostream& out);

}  // namespace velbrin::relay
