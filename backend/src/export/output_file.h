// Where an export or a backup is built before it takes its chosen name: a temporary file beside
// the destination, so that a failure leaves nothing under that name and the rename makes the
// finished file appear whole.
//
//   export_::StagedOutput out(dest);                 // "<dest name>.<32 hex>.part" in dest's folder
//   if (int e = out.create(); e != 0) ...            // empty, 0600
//   ... write out.temp() ...
//   if (auto e = out.publish(); e != 0) ...          // flush, rename over dest, flush the folder
#pragma once

#include <filesystem>

#include "db/sqlite.h"

namespace velbrin::export_ {

class StagedOutput {
 public:
  explicit StagedOutput(const std::filesystem::path& destination);
  // Removes the temporary file unless it was published.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  const std::filesystem::path& temp() const { return temp_; }
  const std::filesystem::path& destination() const { return destination_; }
  // Creates the temporary file, empty and owner-only (0600 whatever the umask), for a writer that
  // opens it by name; answers 0 or the errno value (EEXIST when the name is taken).
  int create();
  // Makes the temporary file owner-only (0600; whatever created it, an export or a backup holds
  // the writing), flushes it, renames it over the destination and flushes the folder; answers 0 or
  // the errno value of the failed step.
  int publish();

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool published_ = false;
};

// True when `path` names the file that the connection's main database lives in (or one of its
// write-ahead log companions), whether through the same name, another name or a link.
bool is_open_database(const db::Connection& conn, const std::filesystem::path& path);

}  // namespace velbrin::export_
