// The command-table rows of the attachment and image commands. The start-up code calls this once
// with the program's table:
//
//   attachments::backfill::register_attachment_commands(table);
//
// Wrappers read their managed state ("db", "engine", "workerSlot") and arguments in the body's
// order. The application-data folder is the calling program's; a call without one fails the
// bodies that need it. "bytes" is read with its size checked before it is copied, so an
// oversized array is refused with the size text without a second copy of it.
#pragma once

#include <functional>

#include "attachments/records/commands.h"
#include "dispatch/table.h"

namespace velbrin::attachments::backfill {

// `opener` hands a file to the system's default application; the default asks the desktop's
// launcher for the file's URI.
void register_attachment_commands(dispatch::CommandTable& table, FileOpener opener = {});

// The desktop's default application for a file path.
[[nodiscard]] Result<void> open_with_default_application(const std::string& path);

}  // namespace velbrin::attachments::backfill
