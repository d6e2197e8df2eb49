// Where trailcheck reads a database file from, so that the audit leaves the file's folder exactly
// as it found it.
//
//   std::string error;
//   auto source = trailcheck::Source::prepare(argv[1], &error);
//   if (!source) { /* "failed to open {path}: {error}" */ }
//   auto db = trailcheck::Database::open_read_only(source->engine_path(), &error);
//
// The engine is handed the path unchanged unless opening it there would change the folder:
//   - a path that names something other than a regular file (a named pipe would block the open
//     for ever, a directory or device is no database) is refused before the engine sees it;
//   - a database in write-ahead-log mode whose "-wal" or "-shm" companion is missing makes even a
//     read-only connection create the missing ones (and leave them behind). Such a file, with its
//     "-wal" when there is one, is read from a private copy in a fresh folder under the temporary
//     directory, which is removed again when the Source is destroyed. No program holds such a
//     file open (a live connection keeps both companions), so the copy cannot tear.
// A database with both companions is read in place: it is the live file of a running program, and
// the engine shares that program's index like any other reader.
//
// Paths the engine does not take as a file (":memory:", "", a URI with mode=memory) and paths that
// do not exist are handed on unchanged, so the engine reports them in its own words.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace trailcheck {

// The file name the engine derives from a path argument, for the engine's URI file names
// ("file:", an optional "//" authority that is empty or "localhost", then the percent-decoded path
// up to "?" or "#") and plain names alike, with the raw query (without its "?") of a URI. Answers
// nullopt when the engine would open no file for it: an in-memory or temporary database, or a URI
// the engine rejects (which it then reports itself).
struct FileName {
  std::string path;
  bool is_uri = false;
  std::string query;
};
std::optional<FileName> engine_file_name(const std::string& argument);

class Source {
 public:
  // Answers nullopt with *error set when the path is refused.
  static std::optional<Source> prepare(const std::string& argument, std::string* error);

  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;
  ~Source();

  // The name to hand to the engine: the argument itself, or the private copy's.
  const std::string& engine_path() const { return engine_path_; }
  bool is_private_copy() const { return copy_ != nullptr; }

 private:
  struct PrivateCopy;
  Source();
  std::string engine_path_;
  std::unique_ptr<PrivateCopy> copy_;  // null when reading in place
};

}  // namespace trailcheck
