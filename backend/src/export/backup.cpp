#include "export/backup.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "export/output_file.h"
#include "export/pages.h"

namespace velbrin::export_ {

namespace fs = std::filesystem;

Result<void> backup_database(const db::Connection& conn, const fs::path& output, ExistingFile existing) {
  if (conn.path().empty()) return fail(std::string(kUnlockFirst));
  // The engine refuses a target that exists and is not empty; the chosen name is held to the
  // same rule although the copy is written under another name first, unless the user agreed to
  // replace a file there. Only a regular file can be replaced, and never the live database.
  auto already_there = [&] {
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    return existing == ExistingFile::Refuse && st.st_size > 0;
  };
  if (already_there()) return fail("backup failed: output file already exists");
  if (existing == ExistingFile::Replace && is_open_database(conn, output))
    return fail("backup failed: the chosen file is the open database");

  StagedOutput staged(output);
  // The path reaches the engine as a bound text, byte for byte: never as part of the statement.
  auto st = conn.prepare("VACUUM INTO ?");
  if (!st) return fail("backup failed: " + st.error().message);
  if (auto b = st->bind_all({staged.temp().string()}); !b) return fail("backup failed: " + b.error().message);
  if (auto done = st->step(); !done) {
    // The engine names the file it could not open: the chosen one, as far as the caller knows.
    std::string text = done.error().message;
    const std::string temp = staged.temp().string();
    if (auto at = text.find(temp); at != std::string::npos) text.replace(at, temp.size(), output.string());
    return fail("backup failed: " + text);
  }
  if (already_there()) return fail("backup failed: output file already exists");
  if (int err = staged.publish(); err != 0) return fail(std::string("backup failed: ") + std::strerror(err));
  return ok();
}

}  // namespace velbrin::export_
