// velbrin_cli: export, back up, report on, search and seed a velbrin database file from the
// console, without the desktop program.
//
//   velbrin_cli search "walk AND rain"
//   velbrin_cli --db ~/notes/lodrane.db status
//
// Results go to standard output; the passphrase prompt, warnings and the one "error: ..." line of
// a failure go to standard error. Exit codes: 0 done (also after help or the version), 1 the
// subcommand failed, 2 the command line could not be parsed.
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "bin/cli/archive.h"
#include "bin/cli/command_line.h"
#include "bin/cli/open.h"
#include "bin/cli/report.h"
#include "bin/cli/seed.h"
#include "db/location.h"

namespace {

namespace cli = velbrin::bin::cli;
using velbrin::Result;

Result<void> run_status(const std::filesystem::path& db_path) {
  auto conn = cli::open_db(db_path);
  if (!conn) return velbrin::fail(conn.error());
  auto status = cli::database_status(*conn);
  if (!status) return velbrin::fail(status.error());
  std::fputs(cli::format_status(*status).c_str(), stdout);
  return velbrin::ok();
}

Result<void> run_search(const std::filesystem::path& db_path, const cli::SearchArgs& args) {
  auto conn = cli::open_db(db_path);
  if (!conn) return velbrin::fail(conn.error());
  auto hits = cli::search_fulltext(*conn, args.query);
  if (!hits) return velbrin::fail(hits.error());
  const std::string out = cli::format_search(args.query, *hits);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return velbrin::ok();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = cli::parse_command_line(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const cli::Cli& line = std::get<cli::Cli>(parsed);
  const std::filesystem::path db_path = line.db ? *line.db : velbrin::db::default_database_path();

  const Result<void> done = std::visit(
      [&](const auto& args) -> Result<void> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::ExportArgs>) return cli::run_export(db_path, args);
        if constexpr (std::is_same_v<T, cli::BackupArgs>) return cli::run_backup(db_path, args);
        if constexpr (std::is_same_v<T, cli::StatusArgs>) return run_status(db_path);
        if constexpr (std::is_same_v<T, cli::SearchArgs>) return run_search(db_path, args);
        if constexpr (std::is_same_v<T, cli::SeedArgs>) return cli::run_seed(db_path, args.from, args.force);
      },
      line.command);
  std::fflush(stdout);
  if (!done) {
    std::fprintf(stderr, "error: %s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
