// Attachment objects: sealed files stored under their BLAKE3 key, counted against the quota.
#include "relay/src/router.h"

#include "relay/src/forms.h"
#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;

// The signature is checked first, over the SHA-256 of the streamed body, so a caller who fails it
// gets that refusal whatever else is wrong. The BLAKE3 comparison then ties the bytes to the key
// in the path before anything is stored under it.
Outcome<void> put_attachment(Context& ctx, const Request& req, StagedBody& body, Response& res, const std::string& uid,
                             const std::string& key) {
  TRYV(ctx.signed_device(req, uid, body.sha256_hex));
  if (body.blake3_hex != key) return refuse(400, "hash_mismatch", "object does not hash to its key");
  TRY(old, ctx.store->object_size(uid, key));
  // Only the growth is asked for: a 5,000-byte object already stored under this key needs 5,000 -
  // 5,000 = 0 more bytes, a new one the full 5,000.
  TRYV(ctx.check_quota(uid, body.size - old.value_or(0)));
  // A staging error waits until the signature, hash and quota have passed, but must be returned
  // before the content is dereferenced below.
  if (body.content_error) return std::unexpected(*body.content_error);
  TRYV(ctx.store->put_object(uid, key, body.size, *body.content));
  nlohmann::ordered_json out;
  out["stored_bytes"] = body.size;
  send_json(res, 200, out);
  return {};
}

Outcome<std::unique_ptr<ContentReader>> get_attachment(Context& ctx, const Request& req, Response& res,
                                                       const std::string& uid, const std::string& key) {
  TRYV(ctx.signed_device(req, uid));
  TRY(found, ctx.store->read(ContentKind::Object, uid, key));
  if (!found) return refuse(404, "not_found", "no such object");
  res.status = 200;
  res.set_header("Content-Type", "application/octet-stream");
  return std::move(*found);
}

Outcome<void> delete_attachment(Context& ctx, const Request& req, Response& res, const std::string& uid,
                                const std::string& key) {
  TRYV(ctx.signed_device(req, uid));
  TRY(freed, ctx.store->delete_object(uid, key));
  nlohmann::ordered_json out;
  // A key with nothing stored still answers 200, with deleted false and freed_bytes 0, so a delete
  // can be repeated.
  out["deleted"] = freed.has_value();
  out["freed_bytes"] = freed.value_or(0);
  send_json(res, 200, out);
  return {};
}

}  // namespace

// The handlers hold ctx by reference, so it must outlive the router. Capture 1 of the path is the
// account and capture 2 the key.
void install_attachment_routes(Router& r, Context& ctx) {
  r.add_upload(
      kUserPath + "/attachments/" + kHex64,
      [&ctx](const Request& q) { return ctx.store->stage(ContentKind::Object, q.matches[1], q.matches[2]); },
      [&ctx](const Request& q, StagedBody& b, Response& s) {
        return put_attachment(ctx, q, b, s, q.matches[1], q.matches[2]);
      });
  r.add_download(kUserPath + "/attachments/" + kHex64, [&ctx](const Request& q, Response& s) {
    return get_attachment(ctx, q, s, q.matches[1], q.matches[2]);
  });
  r.add("DELETE", kUserPath + "/attachments/" + kHex64, Access::Signed,
        [&ctx](const Request& q, Response& s) { return delete_attachment(ctx, q, s, q.matches[1], q.matches[2]); });
}

}  // namespace velbrin::relay
