// The answer records that the sync, pairing, start-up and trail-zip commands exchange with the
// front end. Each writes one compact JSON object with every key, in its fixed order; an absent
// optional is null, never left out. ZipTextFile and ZipImage are also read from arguments, and
// QrPayload from a pairing code text.
//
//   dispatch::answer_value(models::EnrollResult{user_id, device_id});   // {"user_id":"…","device_id":"…"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "dispatch/args.h"
#include "dispatch/value.h"

namespace velbrin::models {

using dispatch::RecordReader;
using dispatch::Value;

struct StartupFailure {
  std::string message;
  std::string db_path;
  bool needs_passphrase = false;
  Value to_json() const;
};

struct SyncErrorEntry {
  std::int64_t at_ms = 0;
  std::string kind;
  std::string message;
  Value to_json() const;
};

struct DeviceView {
  std::string id;
  std::optional<std::string> label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> device_kex_pub;
  std::string device_sign_pub;
  std::optional<std::int64_t> last_seen_ms;
  Value to_json() const;
};

struct QrPayload {
  std::string relay;
  std::string uid;
  std::string tok;
  Value to_json() const;
};

// The whole text must be one JSON object with the three string keys; blanks may surround it.
// Failures name "struct QrPayload" as what was expected where the shape is wrong.
[[nodiscard]] Result<QrPayload> read_qr_payload(std::string_view text);

struct PairExistingSas {
  std::string sas;
  std::string ephemeral_pub_b64;
  Value to_json() const;
};

struct SyncStatus {
  std::optional<std::string> relay_url;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  bool enabled = false;
  bool configured = false;
  std::int64_t last_seen_user_seq = 0;
  std::optional<std::int64_t> last_sync_at_ms;
  std::optional<std::string> last_error;
  bool keys_at_rest_unprotected = false;
  bool revoked = false;
  Value to_json() const;
};

struct EmailStatus {
  std::optional<std::string> email;
  bool verified = false;
  Value to_json() const;
};

struct PairJoinResult {
  std::string sas;
  std::string user_id;
  std::string relay_url;
  Value to_json() const;
};

struct EnrollResult {
  std::string user_id;
  std::string device_id;
  Value to_json() const;
};

struct PairStartResult {
  std::string qr_payload;
  std::string pair_token;
  std::int64_t expires_at = 0;
  Value to_json() const;
};

struct QuotaResponse {
  std::int64_t used = 0;
  std::optional<std::int64_t> cap;
  std::string tier;
  Value to_json() const;
};

struct ZipTextFile {
  std::string path;
  std::string content;
  Value to_json() const;
};

struct ZipImage {
  std::string src_path;       // key "srcPath"
  std::string dest_filename;  // key "destFilename"
  Value to_json() const;
};

// Argument readers of the two zip records (both keys required, strings, no repeated key).
const RecordReader<ZipTextFile>& zip_text_file_reader();
const RecordReader<ZipImage>& zip_image_reader();

}  // namespace velbrin::models
