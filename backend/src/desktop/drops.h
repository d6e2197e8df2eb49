// Files dropped on the window from another program. WebKit keeps the file addresses of such a
// drop from the page, so the webview's own drop handling never sees them: when a drag from
// outside the program offers "text/uri-list" naming at least one local regular file, the window
// takes the drag over (WebKit and the page see none of it) and, on the drop, queues one "file"
// launch action per file, exactly as a second launch handing the files over would. Drags from
// inside the window (blocks, text, links) and lists without local files go to WebKit untouched.
//
//   install_file_drops(app, webview);
//   file_drop_actions({"file:///home/me/notes.txt", "https://example.org/"});  // [file "/home/me/notes.txt"]
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "desktop/app.h"
#include "desktop/cli.h"

namespace velbrin::desktop {

// One "file" action per entry of a uri-list that names a regular file (after links) on this
// machine, in order and without repeats. Skipped: other schemes, file addresses of another host,
// folders, devices, pipes, missing files, and paths that are not UTF-8 (the page takes text).
std::vector<cli::Action> file_drop_actions(const std::vector<std::string>& uris);

// Connects the drag handlers to the webview; main thread.
void install_file_drops(App& app, WebKitWebView* webview);

}  // namespace velbrin::desktop
