// Operations and blobs: entries are offered, their blobs uploaded (which assigns user_seq), and
// both listed and fetched by every device of the account.
#include "relay/src/router.h"

#include <algorithm>
#include <climits>

#include "encoding/hex.h"
#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "sync/wire/remote_op.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

// Checks the whole list before the store is called, so one bad entry refuses the request and none
// of its entries is offered. The answer names the blobs still to upload and, under ack, the
// user_seq of entries that have one.
Outcome<void> post_ops(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRY(dev, ctx.signed_device(req, uid));
  TRY(obj, body_object(req));
  auto ops_it = obj.find("ops");
  if (ops_it == obj.end() || !ops_it->is_array()) return refuse(400, "bad_request", "ops must be an array");
  if (ops_it->size() > 500) return refuse(413, "too_large", "at most 500 entries per request");
  std::vector<OfferedEntry> entries;
  for (const auto& e : *ops_it) {
    if (!e.is_object()) return refuse(400, "bad_request", "an entry is not an object");
    OfferedEntry o;
    TRY(h, str_field(e, "blob_hash"));
    TRY(sz, i64_field(e, "blob_size"));
    TRY(d, str_field(e, "doc_id_ct"));
    TRY(k, str_field(e, "op_kind"));
    TRY(st, i64_field(e, "stream_id"));
    TRY(ep, i64_field(e, "epoch"));
    if (!encoding::is_lower_hex64(h)) return refuse(400, "bad_request", "blob_hash is not 64 lower-case hex digits");
    // Zero and max_blob_bytes itself are both allowed; this size is what put_blob later holds the
    // upload to.
    if (sz < 0 || sz > ctx.opt.max_blob_bytes) return refuse(413, "too_large", "blob_size out of range");
    if (k != "snapshot" && !is_op_kind(k)) return refuse(400, "bad_request", "op_kind is not an operation kind");
    // Checked while still 64 bits wide: the cast below would turn 4294967296 into stream 0.
    if (st < INT32_MIN || st > INT32_MAX) return refuse(400, "bad_request", "stream_id out of range");
    if (d.size() > 1024) return refuse(400, "bad_request", "doc_id_ct too long");
    entries.push_back(OfferedEntry{h, sz, d, k, static_cast<std::int32_t>(st), ep});
  }
  TRY(r, ctx.store->offer_entries(uid, dev.id, entries, now_ms()));
  nlohmann::ordered_json out;
  out["need_upload"] = r.need_upload;
  out["ack"] = Json::array();
  for (const auto& [h, seq] : r.ack) {
    nlohmann::ordered_json a;
    a["blob_hash"] = h;
    a["user_seq"] = seq;
    out["ack"].push_back(a);
  }
  send_json(res, 200, out);
  return {};
}

// Turns a pending entry into a committed one. The body arrives already staged, with its size and
// hashes computed, so the signature is checked against its SHA-256 and the content against the
// BLAKE3 hash in the path.
Outcome<void> put_blob(Context& ctx, const Request& req, StagedBody& body, Response& res, const std::string& uid,
                       const std::string& hash) {
  TRY(dev, ctx.signed_device(req, uid, body.sha256_hex));
  TRY(pending, ctx.store->find_pending(uid, hash));
  if (!pending) {
    // Nothing pending may mean the blob was committed before. Such a repeat gets the same user_seq
    // again, so a client that lost the first answer can simply retry.
    TRY(seq, ctx.store->entry_seq(uid, hash));
    if (!seq) return refuse(404, "not_found", "no entry is waiting for this blob");
    nlohmann::ordered_json out;
    out["user_seq"] = *seq;
    send_json(res, 200, out);
    return {};
  }
  if (body.size != pending->blob_size)
    return refuse(400, "hash_mismatch", "blob length differs from the announced blob_size");
  if (body.blake3_hex != hash) return refuse(400, "hash_mismatch", "blob does not hash to its name");
  // The announced size is also the real one by now, since the length check above has passed.
  TRYV(ctx.check_quota(uid, pending->blob_size));
  // A failure to stage the content is reported only after the request's own faults, and must be
  // ruled out before body.content is dereferenced.
  if (body.content_error) return std::unexpected(*body.content_error);
  TRY(seq, ctx.store->commit_pending(uid, hash, dev.id, now_ms(), *body.content));
  // Published after the commit, so a device woken by the event finds the entry when it lists. The
  // event carries only the number, such as {"user_seq":7}; the entry itself is fetched through
  // get_ops.
  ctx.hub.publish(uid, "op", "{\"user_seq\":" + std::to_string(seq) + "}");
  nlohmann::ordered_json out;
  out["user_seq"] = seq;
  send_json(res, 200, out);
  return {};
}

Outcome<void> get_ops(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRYV(ctx.signed_device(req, uid));
  // An absent parameter is an empty optional, not an error, so each caller below picks its own
  // default. A repeated one is refused rather than one of its values being chosen.
  auto param = [&](const char* k) -> Outcome<std::optional<std::int64_t>> {
    auto n = req.get_param_value_count(k);
    if (n == 0) return std::optional<std::int64_t>{};
    if (n > 1) return refuse(400, "bad_request", std::string("repeated query parameter ") + k);
    auto v = parse_i64(req.get_param_value(k));
    if (!v) return refuse(400, "bad_request", std::string("query parameter ") + k + " is not an integer");
    return std::optional<std::int64_t>(*v);
  };
  TRY(since, param("since"));
  TRY(limit, param("limit"));
  TRY(stream, param("stream"));
  // Out-of-range limits are adjusted, not refused: absent gives 100, 0 gives 1, 5000 gives 1000.
  std::int64_t lim = std::clamp<std::int64_t>(limit.value_or(100), 1, 1000);
  // Stays empty when no stream is asked for, which the store can tell apart from stream 0.
  std::optional<std::int32_t> st;
  if (stream) {
    if (*stream < INT32_MIN || *stream > INT32_MAX) return refuse(400, "bad_request", "stream out of range");
    st = static_cast<std::int32_t>(*stream);
  }
  // The page holds the entries and whether more follow; a missing since starts from 0.
  TRY(page, ctx.store->list_entries(uid, since.value_or(0), lim, st));
  nlohmann::ordered_json out;
  out["ops"] = Json::array();
  for (const auto& e : page.first) out["ops"].push_back(sync::wire::remote_op_json(e));
  out["has_more"] = page.second;
  send_json(res, 200, out);
  return {};
}

// Sets only the status and type, and hands back a reader. The transport takes the length from the
// reader and sends the content piece by piece, so the blob is not gathered in memory here.
Outcome<std::unique_ptr<ContentReader>> get_blob(Context& ctx, const Request& req, Response& res,
                                                 const std::string& uid, const std::string& hash) {
  TRYV(ctx.signed_device(req, uid));
  TRY(found, ctx.store->read(ContentKind::Blob, uid, hash));
  if (!found) return refuse(404, "not_found", "no such blob");
  res.status = 200;
  res.set_header("Content-Type", "application/octet-stream");
  return std::move(*found);
}

}  // namespace

// In each path the first match is the user id and, for blobs, the second is the hash. The handlers
// keep a reference to ctx, which must outlive the router.
void install_ops_routes(Router& r, Context& ctx) {
  r.add("POST", kUserPath + "/ops", Access::Signed,
        [&ctx](const Request& q, Response& s) { return post_ops(ctx, q, s, q.matches[1]); });
  r.add("GET", kUserPath + "/ops", Access::Signed,
        [&ctx](const Request& q, Response& s) { return get_ops(ctx, q, s, q.matches[1]); });
  r.add_upload(
      kUserPath + "/blobs/" + kHex64,
      [&ctx](const Request& q) { return ctx.store->stage(ContentKind::Blob, q.matches[1], q.matches[2]); },
      [&ctx](const Request& q, StagedBody& b, Response& s) { return put_blob(ctx, q, b, s, q.matches[1], q.matches[2]); });
  r.add_download(kUserPath + "/blobs/" + kHex64,
                 [&ctx](const Request& q, Response& s) { return get_blob(ctx, q, s, q.matches[1], q.matches[2]); });
}

}  // namespace velbrin::relay
