/*
 * Finds embedded files by key, unpacks them with Brotli and answers page requests from them. A
 * request path becomes a short list of candidate keys; the first one present in the table is
 * decompressed and takes its content type from that key. The maps only point at the embedded
 * tables, so nothing is copied until a file is unpacked.
 */
#include "desktop/assets.h"

#include <cstring>

#include <brotli/decode.h>

#include "desktop/cli.h"

namespace velbrin::desktop {

extern const AssetEntry kFrontendAssets[];
extern const std::size_t kFrontendAssetsCount;
extern const AssetEntry kIconAssets[];
extern const std::size_t kIconAssetsCount;

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

const AssetEntry* AssetMap::find(std::string_view key) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // Keys match whole, leading slash included. The null check comes first because comparing with
    // a null C string is undefined.
    if (entries_[i].path != nullptr && key == entries_[i].path) return &entries_[i];
  }
  return nullptr;
}

std::optional<std::string> AssetMap::bytes(const AssetEntry& e) const {
  std::string out(e.original_size, '\0');
  std::size_t out_size = out.size();
  // The buffer is sized from the table, so the stream must unpack to exactly original_size: a
  // longer one makes the decoder fail, a shorter one is caught by the size comparison.
  if (BrotliDecoderDecompress(e.size, e.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != e.original_size) {
    return std::nullopt;
  }
  return out;
}

std::optional<ServedAsset> AssetMap::serve(std::string_view request_path) const {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = cli::percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For "/notes/" these are "/notes", "/notes.html", "/notes/index.html" and "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* e = find(key);
    if (e == nullptr) continue;
    auto b = bytes(*e);
    // Damaged data ends the search; later candidates are not tried.
    if (!b) return std::nullopt;
    return ServedAsset{key, std::move(*b), content_type_for(key)};
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".txt")) return "text/plain";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

const AssetMap& frontend_assets() {
  static const AssetMap m(kFrontendAssets, kFrontendAssetsCount);
  return m;
}

const AssetMap& icon_assets() {
  static const AssetMap m(kIconAssets, kIconAssetsCount);
  return m;
}

}  // namespace velbrin::desktop
