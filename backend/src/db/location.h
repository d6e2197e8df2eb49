// Where lodrane.db lives when nobody names another file: the per-user data folder of the desktop
// session, $XDG_DATA_HOME when it is set and not empty, else ~/.local/share, with the folder
// app.velbrin.Velbrin inside it. The desktop program keeps its data there and the command-line
// tool opens the same file by default, so both resolve it here and nowhere else.
//
//   fs::path dir = db::default_data_dir();         // "/home/me/.local/share/app.velbrin.Velbrin"
//   fs::path file = db::default_database_path();   // ".../app.velbrin.Velbrin/lodrane.db"
//
// The home folder is $HOME when it is set (even empty), else the password database's entry for
// the user, else "/": the rule GLib's g_get_user_data_dir follows, which the desktop program used
// before this function existed. Nothing is created here.
#pragma once

#include <filesystem>
#include <string_view>

namespace velbrin::db {

inline constexpr std::string_view kDataFolderName = "app.velbrin.Velbrin";

std::filesystem::path default_data_dir();
std::filesystem::path default_database_path();

}  // namespace velbrin::db
