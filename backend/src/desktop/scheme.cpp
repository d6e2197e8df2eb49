/*
 * Answers the webview's requests for the app's own scheme. on_request checks the host, then serves
 * either a local file under the reserved prefix or an embedded asset, and each request ends in
 * finish or not_found. Local paths go through local_file_in_scope before anything is opened.
 */
#include "desktop/scheme.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "desktop/assets.h"
#include "desktop/cli.h"
#include "logging/log.h"

namespace velbrin::desktop {

namespace {

// Resolves links and dot segments; a path that doesn't exist gives nothing.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::filesystem::path(buf);
}

// Compares text, so both paths must already be canonical. The added slash keeps
// /data/images2/a.png from counting as inside /data/images.
bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::string f = file.string();
  const std::string d = folder.string() + "/";
  return f.size() > d.size() && f.compare(0, d.size(), d) == 0;
}

void finish(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type) {
  auto* owned = new std::string(std::move(bytes));
  // The bytes are handed over without a copy: the GBytes owns the heap string and deletes it once
  // the last reader, the stream included, has let go.
  GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string header_type = content_type;
  if (content_type.starts_with("text/")) header_type += "; charset=utf-8";
  soup_message_headers_append(headers, "Content-Type", header_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

void not_found(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kScheme) + "://app";
  if (uri.compare(0, prefix.size(), prefix) != 0 || (uri.size() > prefix.size() && uri[prefix.size()] != '/')) {
    not_found(request);
    return;
  }
  std::string path = uri.substr(prefix.size());
  // Cut before percent-decoding, so an encoded ? or # in a local file name survives.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
  if (path.compare(0, std::strlen(kLocalPrefix), kLocalPrefix) == 0) {
    auto file = local_file_in_scope(app.data_dir(), cli::percent_decode(path.substr(std::strlen(kLocalPrefix))));
    if (!file) {
      not_found(request);
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gboolean uncertain = FALSE;
    // The type is guessed from the file name and at most the first 4096 bytes.
    gchar* type = g_content_type_guess(file->c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                       std::min<std::size_t>(bytes.size(), 4096), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    finish(request, std::move(bytes), mime ? mime : "application/octet-stream");
    g_free(mime);
    g_free(type);
    return;
  }
  auto asset = frontend_assets().serve(path);
  if (!asset) {
    logging::logger("velbrin_lib::desktop")->error("embedded page index.html is missing");
    not_found(request);
    return;
  }
  finish(request, std::move(asset->bytes), asset->content_type);
}

}  // namespace

std::optional<std::filesystem::path> local_file_in_scope(const std::filesystem::path& data_dir, const std::string& requested) {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  // Links are resolved before the folder check, so a link inside images that points elsewhere is
  // judged by its target.
  auto file = real_path(requested);
  if (!file || !std::filesystem::is_regular_file(*file)) return std::nullopt;
  for (const char* folder : {"images", "blobs"}) {
    // The folder is canonicalised too, or a data folder reached through a link would never match.
    // A folder that doesn't exist is passed over.
    auto root = real_path(data_dir / folder);
    if (root && inside(*file, *root)) return file;
  }
  return std::nullopt;
}

void register_app_scheme(App& app, WebKitWebContext* ctx) {
  // The handler keeps a bare pointer to the App, which must therefore outlive the requests of this
  // context.
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

}  // namespace velbrin::desktop
