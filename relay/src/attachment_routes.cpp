// Attachment objects: sealed files stored under their BLAKE3 key, counted against the quota.
#include "relay/src/router.h"

#include <spdlog/spdlog.h>

#include "relay/src/forms.h"
#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;

Outcome<void> put_attachment(Context& ctx, const Request& req, StagedBody& body, Response& res, const std::string& uid,
                             const std::string& key) {
  TRYV(ctx.signed_device(req, uid, body.sha256_hex));
  if (body.blake3_hex != key) return refuse(400, "hash_mismatch", "object does not hash to its key");
  TRY(old, ctx.store->object_size(uid, key));
  TRYV(ctx.check_quota(uid, body.size - old.value_or(0)));
  if (auto w = body.file_error ? fail(*body.file_error) : body.file.commit(); !w) {
    spdlog::error("relay: object write failed: {}", w.error().message);
    return refuse(500, "internal", "could not store the object");
  }
  TRYV(ctx.store->put_object(uid, key, body.size));
  nlohmann::ordered_json out;
  out["stored_bytes"] = body.size;
  send_json(res, 200, out);
  return {};
}

Outcome<void> get_attachment(Context& ctx, const Request& req, Response& res, const std::string& uid,
                             const std::string& key) {
  TRYV(ctx.signed_device(req, uid));
  TRY(size, ctx.store->object_size(uid, key));
  if (!size) return refuse(404, "not_found", "no such object");
  auto bytes = ctx.objects.read(uid, key);
  if (!bytes || !*bytes) return refuse(404, "not_found", "no such object");
  res.status = 200;
  res.set_content(std::move(**bytes), "application/octet-stream");
  return {};
}

Outcome<void> delete_attachment(Context& ctx, const Request& req, Response& res, const std::string& uid,
                                const std::string& key) {
  TRYV(ctx.signed_device(req, uid));
  TRY(size, ctx.store->object_size(uid, key));
  if (size) {
    TRYV(ctx.store->delete_object(uid, key));
    ctx.objects.remove(uid, key);
  }
  nlohmann::ordered_json out;
  out["deleted"] = size.has_value();
  out["freed_bytes"] = size.value_or(0);
  send_json(res, 200, out);
  return {};
}

}  // namespace

void install_attachment_routes(Router& r, Context& ctx) {
  r.add_upload(
      kUserPath + "/attachments/" + kHex64,
      [&ctx](const Request& q) { return ctx.objects.stage(q.matches[1], q.matches[2]); },
      [&ctx](const Request& q, StagedBody& b, Response& s) {
        return put_attachment(ctx, q, b, s, q.matches[1], q.matches[2]);
      });
  r.add("GET", kUserPath + "/attachments/" + kHex64, Access::Signed,
        [&ctx](const Request& q, Response& s) { return get_attachment(ctx, q, s, q.matches[1], q.matches[2]); });
  r.add("DELETE", kUserPath + "/attachments/" + kHex64, Access::Signed,
        [&ctx](const Request& q, Response& s) { return delete_attachment(ctx, q, s, q.matches[1], q.matches[2]); });
}

}  // namespace velbrin::relay
