/*
 * Turns the relay's log and blob endpoints into typed calls. Each call checks the ids that go into
 * its path, sends a signed request, turns a status that is not a success into an error built from
 * the response, and only then reads the body under a size cap. JSON answers pass through
 * read_record into one of the parse functions, while blobs come back as raw bytes.
 * fetch_entry_blob adds the checks that tie a downloaded blob to its log entry.
 */
#include "sync/wire/ops.h"

#include <fmt/format.h>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/primitives/hash.h"
#include "sync/wire/frame.h"

namespace velbrin::sync::wire {

namespace {

// Shared first step of the readers: strict JSON parsing, then record_object with the member names
// the record knows. Failures stay plain descriptions here; read_record later turns them into
// Malformed.
Result<nlohmann::json> parse_record(std::string_view text, std::initializer_list<const char*> members,
                                    std::string_view record) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  return record_object(*doc, members, record);
}

}  // namespace

// A missing member keeps its default, so `{}` reads as an empty last page. A member that is
// present must have the right type, and a single unreadable entry fails the whole page rather than
// leaving a gap in the log.
Result<GetOpsResponse> parse_get_ops_response(std::string_view text) {
  auto obj = parse_record(text, {"ops", "has_more"}, "struct GetOpsResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct GetOpsResponse");
  if (!f) return fail(f.error());
  GetOpsResponse out;
  if (f->has("ops")) {
    const auto& ops = **f->get("ops");
    if (!ops.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence (field `ops`)", json::describe(ops)));
    for (const auto& o : ops) {
      auto op = read_remote_op(o);
      if (!op) return fail(op.error());
      out.ops.push_back(std::move(*op));
    }
  }
  if (f->has("has_more")) {
    auto m = f->boolean("has_more");
    if (!m) return fail(m.error());
    out.has_more = *m;
  }
  return out;
}

// Both lists may be missing and are then empty.
Result<PostOpsResponse> parse_post_ops_response(std::string_view text) {
  auto obj = parse_record(text, {"need_upload", "ack"}, "struct PostOpsResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct PostOpsResponse");
  if (!f) return fail(f.error());
  PostOpsResponse out;
  if (f->has("need_upload")) {
    auto l = f->string_list("need_upload");
    if (!l) return fail(l.error());
    out.need_upload = std::move(*l);
  }
  if (f->has("ack")) {
    const auto& acks = **f->get("ack");
    if (!acks.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence (field `ack`)", json::describe(acks)));
    for (const auto& a : acks) {
      // Nothing is defaulted inside an ack: if its hash or its sequence number cannot be read, the
      // whole answer fails.
      auto ao = record_object(a, {"blob_hash", "user_seq"}, "struct OpAck");
      if (!ao) return fail(ao.error());
      auto af = json::Fields::of(*ao, "struct OpAck");
      if (!af) return fail(af.error());
      auto h = af->string("blob_hash");
      if (!h) return fail(h.error());
      auto s = af->i64("user_seq");
      if (!s) return fail(s.error());
      out.ack.push_back(OpAck{std::move(*h), *s});
    }
  }
  return out;
}

Result<PutBlobResponse> parse_put_blob_response(std::string_view text) {
  auto obj = parse_record(text, {"user_seq"}, "struct PutBlobResponse");
  if (!obj) return fail(obj.error());
  auto f = json::Fields::of(*obj, "struct PutBlobResponse");
  if (!f) return fail(f.error());
  // Read without a has() test, because an upload answer without its sequence number would tell the
  // caller nothing.
  auto s = f->i64("user_seq");
  if (!s) return fail(s.error());
  return PutBlobResponse{*s};
}

std::string write_upload_body(const std::vector<UploadOp>& ops) {
  // Made an array explicitly, so that no operations give an empty list; a default-constructed
  // value would be written as null. The ordered type keeps the members in the order they are
  // assigned instead of sorting them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& o : ops) {
    nlohmann::ordered_json e;
    e["blob_hash"] = o.blob_hash;
    e["blob_size"] = o.blob_size;
    e["doc_id_ct"] = o.doc_id_ct;
    e["op_kind"] = o.op_kind;
    e["stream_id"] = o.stream_id;
    e["epoch"] = o.epoch;
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json body;
  body["ops"] = std::move(list);
  return json::dump_compact(body);
}

// Builds the query in a fixed order and leaves out what is not given: since 5 with limit 100 and
// no stream gives "since=5&limit=100". A limit of 0 counts as given and is sent. The values are
// all integers, so nothing needs escaping.
std::string ops_query(std::int64_t since, std::optional<std::int64_t> limit, std::optional<std::int32_t> stream) {
  std::string q = fmt::format("since={}", since);
  if (limit) q += fmt::format("&limit={}", *limit);
  if (stream) q += fmt::format("&stream={}", *stream);
  return q;
}

namespace {

// Last step of a call with a JSON answer, used once the status is known to be a success. A failure
// to read the body keeps its own error kind; text that arrives but does not parse becomes
// Malformed.
template <typename T, typename Parse>
WireResult<T> read_record(Response& res, Parse parse) {
  auto text = read_body_text(res, kMaxControlBody);
  if (!text) return wire_fail(text.error());
  auto rec = parse(*text);
  if (!rec) return malformed(rec.error().message);
  return std::move(*rec);
}

}  // namespace

WireResult<GetOpsResponse> get_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, std::int64_t since, std::optional<std::int64_t> limit,
                                   std::optional<std::int32_t> stream) {
  // Checked before the path is built, since the id is put into it without escaping.
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req{"GET", fmt::format("/v1/users/{}/ops?{}", user_id, ops_query(since, limit, stream))};
  // The request holds only a pointer to the keys, so they must live until send_request returns.
  req.signer = &device;
  req.time_limit_s = 60;
  req.max_redirects = 5;
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  return read_record<GetOpsResponse>(*res, parse_get_ops_response);
}

// Fetches raw bytes without comparing them with blob_hash; fetch_entry_blob does that for listed
// entries.
WireResult<std::vector<std::uint8_t>> get_blob(std::string_view relay_url, const keys::DeviceKeys& device,
                                               std::string_view user_id, std::string_view blob_hash,
                                               std::uint64_t max_bytes) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  if (auto c = check_hex64_value(blob_hash, "blob hash"); !c) return wire_fail(c.error());
  Request req{"GET", fmt::format("/v1/users/{}/blobs/{}", user_id, blob_hash)};
  req.signer = &device;
  req.time_limit_s = 60;
  req.max_redirects = 5;
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  auto body = read_body(*res, max_bytes, "blob");
  if (!body) return wire_fail(body.error());
  return std::vector<std::uint8_t>(body->begin(), body->end());
}

WireResult<std::vector<std::uint8_t>> fetch_entry_blob(std::string_view relay_url, const keys::DeviceKeys& device,
                                                       std::string_view user_id, const RemoteOp& op) {
  // Must come before the cast below: a size of -1 would become 18446744073709551615 and the read
  // would have no useful cap.
  if (op.blob_size < 0) return malformed(fmt::format("entry {} has a negative blob_size", op.user_seq));
  auto bytes = get_blob(relay_url, device, user_id, op.blob_hash, static_cast<std::uint64_t>(op.blob_size));
  if (!bytes) return bytes;
  // The cap stops a blob that is too long; this comparison also catches one that is too short,
  // before any hashing is done.
  if (static_cast<std::int64_t>(bytes->size()) != op.blob_size)
    return malformed(fmt::format("blob of entry {} has {} bytes, its entry says {}", op.user_seq, bytes->size(),
                                 op.blob_size));
  // Compared as text, so blob_hash has to be spelled exactly as blake3_hex writes it.
  if (primitives::blake3_hex(*bytes) != op.blob_hash)
    return malformed(fmt::format("blob of entry {} does not hash to its blob_hash", op.user_seq));
  return bytes;
}

// Announces operations by hash and size; the blobs themselves are not part of this request. The
// answer's need_upload lists hashes, and put_blob is the call that sends bytes for a hash.
WireResult<PostOpsResponse> post_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, const std::vector<UploadOp>& ops) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  Request req{"POST", fmt::format("/v1/users/{}/ops", user_id), write_upload_body(ops), "application/json"};
  req.signer = &device;
  req.time_limit_s = 60;
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  return read_record<PostOpsResponse>(*res, parse_post_ops_response);
}

// Sends the bytes as they are, not wrapped in JSON. blob_hash is checked for its form only and the
// bytes are not hashed here, so the caller must pass a hash and bytes that belong together.
WireResult<PutBlobResponse> put_blob(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, std::string_view blob_hash,
                                     std::vector<std::uint8_t> bytes) {
  if (auto c = check_uuid_value(user_id, "user id"); !c) return wire_fail(c.error());
  if (auto c = check_hex64_value(blob_hash, "blob hash"); !c) return wire_fail(c.error());
  Request req{"PUT", fmt::format("/v1/users/{}/blobs/{}", user_id, blob_hash),
              std::string(bytes.begin(), bytes.end()), "application/octet-stream"};
  bytes.clear();
  req.signer = &device;
  req.time_limit_s = 60;
  auto res = send_request(relay_url, req);
  if (!res) return wire_fail(res.error());
  if (!ok_status(*res)) return wire_fail(error_from_response(*res));
  return read_record<PutBlobResponse>(*res, parse_put_blob_response);
}

}  // namespace velbrin::sync::wire
