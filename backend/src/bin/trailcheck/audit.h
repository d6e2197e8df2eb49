// The audit of one database file: counts, op-log coverage, content replay and the health verdict.
//
//   int code = trailcheck::run_audit("lodrane.db", stdout, stderr);
//
// The report goes to `out`, failure texts to `err`; the answer is the process exit code:
// 0 for "health: ok", 1 for "health: WARN", 2 when the file cannot be opened or a query the report
// needs fails (after whatever part of the report was already printed).
#pragma once

#include <cstdio>
#include <string>

namespace trailcheck {

inline constexpr int kExitHealthy = 0;
inline constexpr int kExitWarnings = 1;
inline constexpr int kExitFailed = 2;

// The newest schema version (PRAGMA user_version) whose tables this audit knows: the number of
// migration scripts of the velbrin it ships with. A file above it was written by a newer velbrin,
// whose tables this audit could misread, and is refused like a file that does not open.
inline constexpr long long kNewestSchemaVersion = 40;
inline constexpr const char* kNewerVersion = "this file was written by a newer version of velbrin";

int run_audit(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace trailcheck
