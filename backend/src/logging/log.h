// One logger for the whole process: records at info, warn and error (anything below info is
// dropped) go to standard output and, once a log folder is set, to a size-bounded log file. Each
// record's target is its module path, so a line reads "[velbrin_lib::sync::worker] ...".
//
//   auto log = logging::logger("velbrin_lib::op_log");
//   log->warn("op_log backfill batch failed (silent): {}", err.message);
//
// Never pass a secret, a key or a passphrase to a logger.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velbrin::logging {

// The logger for a module path; made on first use, sharing the process's sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds the rotating log file "<dir>/<file_name>" (5 MiB, 3 files kept) to every logger, present
// and future; the folder is owner-only (0700) and so is every log file (0600), whatever the umask.
// Returns false (and keeps logging to stdout) when the folder or the file cannot be made.
bool set_log_file(const std::filesystem::path& dir, std::string_view file_name);

// Tests: silence standard output.
void set_stdout_enabled(bool enabled);

}  // namespace velbrin::logging
