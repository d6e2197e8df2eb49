// The app's own URL scheme, velbrin://app/…: the embedded front end (see assets.h) and, under the
// reserved prefix /__local/<percent-encoded absolute path>, the local files the page may show.
// A local path is canonicalised (realpath) and served only when it lies inside <data>/images or
// <data>/blobs; anything else, and any host other than "app", is not found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "desktop/app.h"

namespace velbrin::desktop {

inline constexpr const char* kScheme = "velbrin";
inline constexpr const char* kLocalPrefix = "/__local/";
inline constexpr const char* kStartPage = "velbrin://app/index.html";

// Registers the scheme on the context (secure, CORS-enabled) with its handler.
void register_app_scheme(App& app, WebKitWebContext* ctx);

// The canonical file a local request names, when it lies inside the images or blobs folder.
std::optional<std::filesystem::path> local_file_in_scope(const std::filesystem::path& data_dir, const std::string& requested);

}  // namespace velbrin::desktop
