// The page's framework operations besides commands: its window (minimize, toggle maximize,
// close, move and resize drags, minimum size), the clipboard (write text, write HTML with a
// plain-text alternative, read an image), the folder dialog, desktop notifications and the
// program's version. Everything here runs on the main thread; `done` is called exactly once,
// possibly later (dialogs, clipboard reads).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "dispatch/value.h"

namespace velbrin::desktop {

void host_op(App& app, const std::string& kind, const nlohmann::json& msg, std::function<void(dispatch::Outcome)> done);

// Opens a file or link with the desktop's default application (the opener).
Result<void> open_with_default_app(const std::string& uri_or_path);

}  // namespace velbrin::desktop
