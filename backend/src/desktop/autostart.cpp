/*
 * Turns start at login on and off by writing or removing one desktop entry in the user's autostart
 * folder. The entry text comes from a template among the embedded icon assets, with the program's
 * quoted path put in. The entry file itself is the state, so every question is answered from the
 * disk rather than from a remembered value.
 */
#include "desktop/autostart.h"

#include "desktop/assets.h"
#include "files/atomic_file.h"

namespace velbrin::desktop {

namespace {

// Quotes a path for an Exec key: inside double quotes, `"`, "`", "$" and "\" are escaped.
std::string exec_quoted(const std::string& path) {
  // For example, /opt/a$b/velbrin becomes "/opt/a\$b/velbrin", with the quotes as part of the
  // result.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (std::string(kAppId) + ".desktop");
}

std::string autostart_entry_text(const std::filesystem::path& exe) {
  std::string text;
  if (const AssetEntry* e = icon_assets().find("/autostart.desktop.in")) {
    if (auto b = icon_assets().bytes(*e)) text = *b;
  }
  const std::string marker = "@EXEC@";
  if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), exec_quoted(exe.string()));
  return text;
}

Result<bool> autostart_is_enabled() {
  std::error_code ec;
  const auto st = std::filesystem::status(autostart_entry_path(), ec);
  // A missing entry is not an error: it falls through to the file check below and reads as false.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return std::filesystem::is_regular_file(st);
}

Result<void> autostart_enable(const std::filesystem::path& exe) {
  const auto path = autostart_entry_path();
  std::error_code ec;
  // An already existing folder is no error here, so enabling again simply rewrites the entry.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("could not create " + path.parent_path().string() + ": " + ec.message());
  auto w = files::write_file_atomically(path, autostart_entry_text(exe));
  if (!w) {
    const auto step = w.error().step;
    if (step == files::Step::Rename || step == files::Step::SyncFolder)
      return fail("could not write " + path.string() + ": " + w.error().os_text());
    return fail("could not write " + path.string());
  }
  return ok();
}

Result<void> autostart_disable() {
  std::error_code ec;
  // Removing an entry that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_entry_path(), ec);
  if (ec) return fail("could not remove " + autostart_entry_path().string() + ": " + ec.message());
  return ok();
}

bool get_start_at_login(App&) {
  auto r = autostart_is_enabled();
  return r && *r;
}

Result<bool> set_start_at_login(App& app, bool enabled) {
  auto changed = enabled ? autostart_enable(app.exe_path()) : autostart_disable();
  if (!changed) return fail(changed.error());
  // Reports what is on disk after the change instead of echoing the requested value.
  return autostart_is_enabled();
}

}  // namespace velbrin::desktop
