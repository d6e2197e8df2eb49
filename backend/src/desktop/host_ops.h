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

// A minimum window size in logical pixels; {0, 0} is none.
struct MinSize {
  int width = 0;
  int height = 0;
  bool operator==(const MinSize&) const = default;
};

// The minimum size the page asked for, as the window may take it: null (or no size) is none;
// otherwise both sides must be numbers, and each is cut to a whole number from 0 up to `limit`
// (the size the window opens at, or the monitor's work area when that is smaller), so a page can
// never make the window larger than the screen or set a negative size.
[[nodiscard]] Result<MinSize> min_size_from(const nlohmann::json& size, MinSize limit);

// Opens a file or link with the desktop's default application (the opener).
Result<void> open_with_default_app(const std::string& uri_or_path);

}  // namespace velbrin::desktop
