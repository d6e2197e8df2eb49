/*
 * Declares the options and subcommands to CLI11, parses the arguments and turns the outcome into
 * either a Cli or an exit code. CLI11 writes into local variables during the parse; afterwards the
 * subcommand that was parsed decides which argument struct fills the Command variant. Help,
 * version and usage errors end here with an exit code, so a caller that receives a Cli can run it
 * at once.
 */
#include "bin/cli/command_line.h"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace velbrin::bin::cli {

namespace {

constexpr const char* kAbout =
    "Work on a velbrin database file without the desktop program: export, back up, report on, search and seed it";
constexpr const char* kDbHelp =
    "Path to the database file (default: ${XDG_DATA_HOME:-~/.local/share}/app.velbrin.Velbrin/lodrane.db)";

// A flag given a value ("--force=yes") is a usage error, whatever the value: the flag takes none.
std::optional<std::string> flag_with_value(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Words after "--" are positional, so "search -- --force=yes" searches for that text instead
    // of being refused.
    if (a == "--") break;
    if (a.starts_with("--force=")) return std::string(a);
  }
  return std::nullopt;
}

int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << message << "\n" << "Run with --help for more information.\n";
  (void)app;
  return 2;
}

}  // namespace

std::variant<Cli, int> parse_command_line(int argc, char** argv) {
  CLI::App app{kAbout, kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
  // Exactly one subcommand must be given; the branches at the end rely on it.
  app.require_subcommand(1);

  std::string db;
  std::vector<CLI::Option*> db_opts;
  // Each --db option writes to the same string, and db_opts remembers them all so that the code
  // below can tell whether one was used, before or after the subcommand.
  auto add_db = [&db, &db_opts](CLI::App* a) { db_opts.push_back(a->add_option("--db", db, kDbHelp)->type_name("DB")); };
  add_db(&app);

  ExportArgs exp;
  // Plain strings receive the dates, and the option's count later tells whether one was given.
  // Neither the dates nor the format are validated here; run_export parses the format.
  std::string exp_from, exp_to, exp_output = ".";
  CLI::App* export_cmd = app.add_subcommand("export", "Export pages to a zip archive");
  add_db(export_cmd);
  export_cmd->add_option("--format", exp.format, "Output format: md, json, or txt")->type_name("FORMAT")->capture_default_str();
  CLI::Option* from_opt = export_cmd->add_option("--from", exp_from, "Start date (YYYY-MM-DD)")->type_name("FROM");
  CLI::Option* to_opt = export_cmd->add_option("--to", exp_to, "End date (YYYY-MM-DD)")->type_name("TO");
  export_cmd->add_option("--output", exp_output, "Output zip file or folder")->type_name("OUTPUT")->capture_default_str();

  std::string backup_output;
  CLI::App* backup_cmd = app.add_subcommand("backup", "Create a safe backup copy of the database");
  add_db(backup_cmd);
  CLI::Option* backup_opt =
      backup_cmd->add_option("--output", backup_output, "Output file path for the backup")->type_name("OUTPUT");

  CLI::App* status_cmd =
      app.add_subcommand("status", "Show database status: page count, word count, last written date");
  add_db(status_cmd);

  SearchArgs search;
  CLI::App* search_cmd = app.add_subcommand("search", "Full-text search across all pages");
  add_db(search_cmd);
  search_cmd->add_option("query", search.query, "Search query")->type_name("QUERY")->required();

  std::string seed_from;
  bool seed_force = false;
  CLI::App* seed_cmd =
      app.add_subcommand("seed", "Seed the database with demo content from a JSON file (for screenshots)");
  add_db(seed_cmd);
  seed_cmd->add_option("--from", seed_from, "Path to the seed JSON file")->type_name("FROM")->required();
  seed_cmd->add_flag("--force", seed_force, "Wipe existing pages, trails and pins, then seed")->disable_flag_override();

  std::string help_target;
  CLI::App* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  help_cmd->add_option("subcommand", help_target, "The subcommand whose help to print")->type_name("COMMAND");

  // Handled before the parse, which would otherwise report the missing subcommand instead of
  // showing the full help.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // Runs ahead of the parser, so this error wins even when --help is on the same line.
  if (auto bad = flag_with_value(argc, argv)) return usage_error(app, "--force: the flag takes no value (" + *bad + ")");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version requests as exceptions too, with the success code; app.exit
    // prints their text and returns 0. For real errors it prints the message, but its own code is
    // dropped in favour of 2.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // help, version
    (void)app.exit(e);
    return 2;
  }

  // help has no alternative in Command, so it must be answered before a Cli is built.
  if (help_cmd->parsed()) {
    if (help_target.empty()) {
      // The formatter directly: App::help() would describe the selected subcommand, `help` itself.
      std::cout << app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
      return 0;
    }
    // The empty filter asks for all declared subcommands, whereas the call without an argument
    // would list only the parsed ones. "help seed" prints the help of seed, and an unknown name
    // falls through to the usage error.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_target) {
        std::cout << sub->help();
        return 0;
      }
    }
    return usage_error(app, "unrecognized subcommand '" + help_target + "'");
  }

  Cli cli;
  // Without any --db the field stays empty, and main then takes the default database path.
  for (const CLI::Option* o : db_opts)
    if (o->count()) cli.db = std::filesystem::path(db);
  if (export_cmd->parsed()) {
    // Copied only when given, so an absent bound reaches the export as nullopt and not as an empty
    // string.
    if (from_opt->count()) exp.from = exp_from;
    if (to_opt->count()) exp.to = exp_to;
    exp.output = exp_output;
    cli.command = exp;
  } else if (backup_cmd->parsed()) {
    BackupArgs b;
    if (backup_opt->count()) b.output = std::filesystem::path(backup_output);
    cli.command = b;
  } else if (status_cmd->parsed()) {
    cli.command = StatusArgs{};
  } else if (search_cmd->parsed()) {
    cli.command = search;
  } else {
    // Only seed is left at this point. A new subcommand needs its own branch above, or it would
    // run as a seed.
    cli.command = SeedArgs{seed_from, seed_force};
  }
  return cli;
}

}  // namespace velbrin::bin::cli
