// The command line of velbrin_cli, declared to CLI11: the global --db (taken before or after the
// subcommand), the five subcommands with their options, -h/--help everywhere, -V/--version at the
// top only, and a `help` subcommand.
//
//   auto parsed = bin::cli::parse_command_line(argc, argv);
//   if (auto* code = std::get_if<int>(&parsed)) return *code;     // help, version or usage error
//   const bin::cli::Cli& cli = std::get<bin::cli::Cli>(parsed);
//
// Usage errors print the parser's message to standard error and give exit code 2; help and the
// version print to standard output and give 0; no arguments at all print the help to standard
// error and give 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace velbrin::bin::cli {

inline constexpr const char* kProgramName = "velbrin";
inline constexpr const char* kVersion = "0.8.3";

struct ExportArgs {
  std::string format = "md";
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::filesystem::path output = ".";
};
struct BackupArgs {
  std::optional<std::filesystem::path> output;
};
struct StatusArgs {};
struct SearchArgs {
  std::string query;
};
struct SeedArgs {
  std::filesystem::path from;
  bool force = false;
};

using Command = std::variant<ExportArgs, BackupArgs, StatusArgs, SearchArgs, SeedArgs>;

struct Cli {
  std::optional<std::filesystem::path> db;
  Command command;
};

// The parsed command line, or the exit code once the parser has printed what it had to.
std::variant<Cli, int> parse_command_line(int argc, char** argv);

}  // namespace velbrin::bin::cli
