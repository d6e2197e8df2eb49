// The embedded front end and icons, and how a request path of the app's own scheme is answered.
//
//   auto asset = desktop::frontend_assets().serve("/assets/index-3f2a.js");
//   if (asset) respond(asset->bytes, asset->content_type);
//
// Lookup (for the page): drop one trailing "/", percent-decode (invalid sequences replaced), an
// empty path is "index.html"; try the path, path + ".html", path + "/index.html", then
// "index.html" itself, so every unknown path of the app yields the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/asset_table.h"

namespace velbrin::desktop {

struct ServedAsset {
  std::string key;
  std::string bytes;  // decompressed
  std::string content_type;
};

class AssetMap {
 public:
  AssetMap(const AssetEntry* entries, std::size_t count) : entries_(entries), count_(count) {}

  // The entry with exactly this key ("/index.html"), or nullptr.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of one entry; none when the embedded data is damaged.
  std::optional<std::string> bytes(const AssetEntry& e) const;
  // A page request by the fallback rule above; none only when even index.html is missing.
  std::optional<ServedAsset> serve(std::string_view request_path) const;
  std::size_t size() const { return count_; }

 private:
  const AssetEntry* entries_;
  std::size_t count_;
};

const AssetMap& frontend_assets();
const AssetMap& icon_assets();
// True when the build embedded the shell's own stand-in page instead of the front end's build.
bool frontend_is_standin();

// ".html" text/html, ".js" text/javascript, ".css" text/css, ".txt" text/plain, ".json"
// application/json, ".png" image/png, ".svg" image/svg+xml, ".woff2" font/woff2, else
// application/octet-stream.
std::string content_type_for(std::string_view key);

}  // namespace velbrin::desktop
