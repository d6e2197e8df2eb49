// The platform's save dialog for the backup and export commands: a GtkFileChooserNative, so that
// a portal shows it where one runs. Called from a command's own worker thread, it shows the dialog
// on the main thread and waits there for the answer; never call it on the main thread.
//
//   export_::SaveDialog ask = desktop::save_dialog_of(app);
//   std::optional<std::string> chosen = ask({"save database backup", "velbrin-backup-….db", std::nullopt});
#pragma once

#include <optional>
#include <string>

#include "desktop/app.h"
#include "export/dialog_commands.h"

namespace velbrin::desktop {

// The chosen file (a path, or a URL for a location without one), or nothing when dismissed.
std::optional<std::string> show_save_dialog(App& app, const export_::SaveRequest& request);

export_::SaveDialog save_dialog_of(App& app);

}  // namespace velbrin::desktop
