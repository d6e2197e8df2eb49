/*
 * Carries out the export and backup subcommands: each settles its output path, opens the database,
 * hands the work to the export code and prints one line on success. Errors are returned to the
 * caller, not printed here.
 */
#include "bin/cli/archive.h"

#include <time.h>

#include <cstdio>
#include <system_error>

#include "bin/cli/open.h"
#include "export/backup.h"
#include "export/format.h"
#include "export/pages.h"
#include "time/time.h"

namespace velbrin::bin::cli {

namespace fs = std::filesystem;

std::filesystem::path default_backup_name() {
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[64];
  // The result, such as "velbrin-backup-20250307-140509.db", has 33 characters and fits the
  // buffer; n leaves out the terminating zero. Names differ only by the second, so two calls
  // within one second give the same name.
  const std::size_t n = std::strftime(buf, sizeof buf, "velbrin-backup-%Y%m%d-%H%M%S.db", &local);
  return std::string(buf, n);
}

Result<void> run_export(const fs::path& db_path, const ExportArgs& args) {
  // Checked before the database is opened, so an unknown format fails without touching it.
  auto format = export_::parse_format(args.format);
  if (!format) return fail(format.error());
  auto conn = open_db(db_path);
  if (!conn) return fail(conn.error());
  // A folder gets the archive under the export's own default name.
  fs::path output = args.output;
  std::error_code ec;
  // With the error code passed in, a path that does not exist yields false instead of throwing and
  // is used as the archive file itself.
  if (fs::is_directory(output, ec)) output /= "velbrin-export-" + time::today_local() + ".zip";
  auto written = export_::export_pages(*conn, *format, args.from, args.to, output);
  if (!written) return fail(written.error());
  std::printf("exported %llu pages to %s\n", static_cast<unsigned long long>(*written), output.c_str());
  return ok();
}

Result<void> run_backup(const fs::path& db_path, const BackupArgs& args) {
  const fs::path target = args.output ? *args.output : default_backup_name();
  // Only a file that is there: a mistyped path must not become an empty database to copy.
  auto conn = open_existing(db_path, "failed to open database for backup: ");
  if (!conn) return fail(conn.error());
  if (auto done = export_::backup_database(*conn, target); !done) return fail(done.error());
  std::printf("backup saved to %s\n", target.c_str());
  return ok();
}

}  // namespace velbrin::bin::cli
