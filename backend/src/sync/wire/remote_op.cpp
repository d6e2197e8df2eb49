/*
 * Converts an operation log entry to JSON and back. The writer fixes the byte layout; the reader
 * first brings the array form into object form, then checks each member and builds the entry only
 * from values that passed.
 */
#include "sync/wire/remote_op.h"

#include <fmt/format.h>

#include "json/read.h"
#include "sync/wire/record.h"

namespace velbrin::sync::wire {

nlohmann::ordered_json remote_op_json(const RemoteOp& op) {
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // bytes on the wire.
  nlohmann::ordered_json o;
  o["user_seq"] = op.user_seq;
  o["blob_hash"] = op.blob_hash;
  o["blob_size"] = op.blob_size;
  o["doc_id_ct"] = op.doc_id_ct;
  o["op_kind"] = op.op_kind;
  o["stream_id"] = op.stream_id;
  o["device_id"] = op.device_id;
  o["created_at"] = op.created_at;
  o["epoch"] = op.epoch;
  return o;
}

namespace {

// Refuses instead of wrapping: 2147483648 is one past the maximum and a bare cast would turn it
// negative.
Result<std::int32_t> to_i32(std::int64_t v, std::string_view field) {
  if (v < INT32_MIN || v > INT32_MAX)
    return fail(fmt::format("invalid value: integer `{}`, expected i32 (field `{}`)", v, field));
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<RemoteOp> read_remote_op(const nlohmann::json& v) {
  // In array form only trailing members can be left out: eight elements leave epoch absent, while
  // stream_id must be present for device_id to land in its place.
  auto obj = record_object(v,
                           {"user_seq", "blob_hash", "blob_size", "doc_id_ct", "op_kind", "stream_id", "device_id",
                            "created_at", "epoch"},
                           "struct RemoteOp");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct RemoteOp");
  if (!f) return fail(f.error());
  RemoteOp op;
  // Members are checked one at a time, so input with several bad ones reports just the first one
  // reached.
  auto seq = f->i64("user_seq");
  if (!seq) return fail(seq.error());
  auto hash = f->string("blob_hash");
  if (!hash) return fail(hash.error());
  auto size = f->i64("blob_size");
  if (!size) return fail(size.error());
  auto doc = f->string("doc_id_ct");
  if (!doc) return fail(doc.error());
  auto kind = f->string("op_kind");
  if (!kind) return fail(kind.error());
  op.stream_id = 0;
  if (f->has("stream_id")) {
    auto s = f->i64("stream_id");
    if (!s) return fail(s.error());
    auto s32 = to_i32(*s, "stream_id");
    if (!s32) return fail(s32.error());
    op.stream_id = *s32;
  }
  auto dev = f->string("device_id");
  if (!dev) return fail(dev.error());
  auto created = f->i64("created_at");
  if (!created) return fail(created.error());
  if (f->has("epoch")) {
    auto e = f->i64("epoch");
    if (!e) return fail(e.error());
    op.epoch = *e;
  }
  op.user_seq = *seq;
  op.blob_hash = std::move(*hash);
  op.blob_size = *size;
  op.doc_id_ct = std::move(*doc);
  op.op_kind = std::move(*kind);
  op.device_id = std::move(*dev);
  op.created_at = *created;
  return op;
}

}  // namespace velbrin::sync::wire
