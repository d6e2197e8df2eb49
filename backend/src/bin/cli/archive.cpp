#include "bin/cli/archive.h"

#include <time.h>

#include <cstdio>

#include "bin/cli/open.h"

namespace velbrin::bin::cli {

std::filesystem::path default_backup_name() {
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "velbrin-backup-%Y%m%d-%H%M%S.db", &local);
  return std::string(buf, n);
}

Result<void> run_export(const std::filesystem::path&, const ExportArgs&) {
  return fail(std::string("export is not available in this build"));
}

Result<void> run_backup(const std::filesystem::path&, const BackupArgs&) {
  return fail(std::string("backup is not available in this build"));
}

}  // namespace velbrin::bin::cli
