// stay-on-app: the navigation filter of every webview. `file` URLs are refused outright. The
// window never leaves the app's own pages: a link to another site opens in the system browser
// when the user followed it, scripted navigations elsewhere are refused, a velbrin:// link other
// than the app's own pages is handled as a desktop link, and no page opens a second window.
// Only while WebKitWebDriver drives the program may the driver load other pages into it (a driven
// program is the driver's anyway), so tests can show that such pages get no bridge.
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/app.h"

namespace velbrin::desktop {

// False exactly when the URL's scheme (lower case) is "file".
bool refuse_file_navigation(const char* url);

// Connects the filter to the webview's decide-policy signal.
void install_stay_on_app(App& app, WebKitWebView* webview);

}  // namespace velbrin::desktop
