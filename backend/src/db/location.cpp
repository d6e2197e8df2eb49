/*
 * Joins path pieces only: the environment picks the base folder, and the password database is
 * asked just when HOME is absent.
 */
#include "db/location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/open.h"

namespace velbrin::db {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit, hence the 16384-byte fallback. pw_dir points
  // into this buffer, so it is turned into a path before the buffer goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path default_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  return base / kDataFolderName;
}

std::filesystem::path default_database_path() { return default_data_dir() / kDatabaseFileName; }

}  // namespace velbrin::db
