/*
 * Writes the command records as JSON values and reads three of them back from JSON. Each to_json
 * assigns its keys in the fixed output order, passing optionals through opt so that the key is
 * kept. The reading side works on a dispatch Record: it takes the required strings one by one,
 * returns the first error, and builds the result only when all have been read.
 */
#include "models/records.h"

#include "dispatch/payload.h"

namespace velbrin::models {

using dispatch::Record;
using dispatch::fields_reader;
using dispatch::parse_message;

namespace {
// Both branches build a Value, which the conditional operator needs to have one common type; an
// empty optional becomes null instead of dropping the key.
template <typename T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}
}  // namespace

Value StartupFailure::to_json() const {
  Value o = Value::object();
  o["message"] = message;
  o["db_path"] = db_path;
  o["needs_passphrase"] = needs_passphrase;
  return o;
}

Value SyncErrorEntry::to_json() const {
  Value o = Value::object();
  o["at_ms"] = at_ms;
  o["kind"] = kind;
  o["message"] = message;
  return o;
}

Value DeviceView::to_json() const {
  Value o = Value::object();
  o["id"] = id;
  o["label"] = opt(label);
  o["created_at"] = created_at;
  o["revoked_at"] = opt(revoked_at);
  o["device_kex_pub"] = opt(device_kex_pub);
  o["device_sign_pub"] = device_sign_pub;
  o["last_seen_ms"] = opt(last_seen_ms);
  return o;
}

Value QrPayload::to_json() const {
  Value o = Value::object();
  o["relay"] = relay;
  o["uid"] = uid;
  o["tok"] = tok;
  return o;
}

// Parses the text as a whole document, checks that its root is an object, then reads relay, uid
// and tok in that order. With both uid and tok missing, the error is therefore about uid. The
// document stays alive in this function while the record reads from it.
Result<QrPayload> read_qr_payload(std::string_view text) {
  auto doc = parse_message(text);
  if (!doc) return fail(doc.error());
  // The name given here is what a shape error quotes: a root of [1] yields "expected struct
  // QrPayload".
  auto rec = Record::of(**doc, (*doc)->root(), "struct QrPayload");
  if (!rec) return fail(rec.error());
  QrPayload out;
  auto relay = rec->text("relay");
  if (!relay) return fail(relay.error());
  auto uid = rec->text("uid");
  if (!uid) return fail(uid.error());
  auto tok = rec->text("tok");
  if (!tok) return fail(tok.error());
  // Reached only when all three reads succeeded, so the dereferences are valid; the strings are
  // moved out of their results.
  return QrPayload{std::move(*relay), std::move(*uid), std::move(*tok)};
}

Value PairExistingSas::to_json() const {
  Value o = Value::object();
  o["sas"] = sas;
  o["ephemeral_pub_b64"] = ephemeral_pub_b64;
  return o;
}

Value SyncStatus::to_json() const {
  Value o = Value::object();
  o["relay_url"] = opt(relay_url);
  o["user_id"] = opt(user_id);
  o["device_id"] = opt(device_id);
  o["enabled"] = enabled;
  o["configured"] = configured;
  o["last_seen_user_seq"] = last_seen_user_seq;
  o["last_sync_at_ms"] = opt(last_sync_at_ms);
  o["last_error"] = opt(last_error);
  o["keys_at_rest_unprotected"] = keys_at_rest_unprotected;
  o["revoked"] = revoked;
  return o;
}

Value EmailStatus::to_json() const {
  Value o = Value::object();
  o["email"] = opt(email);
  o["verified"] = verified;
  return o;
}

Value PairJoinResult::to_json() const {
  Value o = Value::object();
  o["sas"] = sas;
  o["user_id"] = user_id;
  o["relay_url"] = relay_url;
  return o;
}

Value EnrollResult::to_json() const {
  Value o = Value::object();
  o["user_id"] = user_id;
  o["device_id"] = device_id;
  return o;
}

Value PairStartResult::to_json() const {
  Value o = Value::object();
  o["qr_payload"] = qr_payload;
  o["pair_token"] = pair_token;
  o["expires_at"] = expires_at;
  return o;
}

Value QuotaResponse::to_json() const {
  Value o = Value::object();
  o["used"] = used;
  o["cap"] = opt(cap);
  o["tier"] = tier;
  return o;
}

Value ZipTextFile::to_json() const {
  Value o = Value::object();
  o["path"] = path;
  o["content"] = content;
  return o;
}

Value ZipImage::to_json() const {
  Value o = Value::object();
  // This record's keys are in camel case, unlike the others here, and must match those
  // zip_image_reader looks up.
  o["srcPath"] = src_path;
  o["destFilename"] = dest_filename;
  return o;
}

// The reader is built on the first call and kept in a function-local static, so the returned
// reference stays valid for later calls and callers need not copy it.
const RecordReader<ZipTextFile>& zip_text_file_reader() {
  static const RecordReader<ZipTextFile> reader =
      fields_reader<ZipTextFile>("struct ZipTextFile", [](const Record& r) -> Result<ZipTextFile> {
        auto path = r.text("path");
        if (!path) return fail(path.error());
        auto content = r.text("content");
        if (!content) return fail(content.error());
        return ZipTextFile{std::move(*path), std::move(*content)};
      });
  return reader;
}

// Same scheme as zip_text_file_reader. srcPath is read first, so an empty object is reported as
// missing srcPath, and destFilename is named only once srcPath has been read.
const RecordReader<ZipImage>& zip_image_reader() {
  static const RecordReader<ZipImage> reader =
      fields_reader<ZipImage>("struct ZipImage", [](const Record& r) -> Result<ZipImage> {
        auto src = r.text("srcPath");
        if (!src) return fail(src.error());
        auto dest = r.text("destFilename");
        if (!dest) return fail(dest.error());
        return ZipImage{std::move(*src), std::move(*dest)};
      });
  return reader;
}

}  // namespace velbrin::models
