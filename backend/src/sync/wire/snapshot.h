// The snapshot record: the shared content tables of one device at a known position of the
// relay's log, written as gzip-compressed compact JSON and carried as a sealed entry of stream 3.
//
//   auto snap = wire::capture_snapshot(conn, cursor, now_ms);     // caller holds the db mutex
//   auto gz = wire::encode_snapshot(*snap);                        // then seal and post
//   auto back = wire::decode_snapshot(opened_payload);             // "snapshot gunzip: ..." etc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"
#include "sync/keys.h"
#include "sync/wire/error.h"
#include "sync/wire/ops.h"

namespace velbrin::sync::wire {

inline constexpr std::uint32_t kSnapshotVersion = 1;
inline constexpr std::int32_t kSnapshotStream = 3;
inline constexpr std::string_view kSnapshotKind = "snapshot";
// The most JSON text a snapshot may inflate to. Real snapshots of a writer's four shared tables
// stay far below it; a gzip input that inflates further is refused as undecodable, and the
// caller replays operations instead.
inline constexpr std::size_t kMaxSnapshotJsonBytes = std::size_t{512} << 20;

struct Snapshot {
  std::uint32_t v = kSnapshotVersion;
  std::int64_t user_seq = 0;
  std::int64_t taken_at_ms = 0;
  // Table name to its rows; a row maps column names to generic JSON values.
  std::map<std::string, std::vector<nlohmann::json>> tables;
};

// Attachments travel as a fifth table when the building device has one: only the shareable
// columns of rows marked for sync (kSnapshotAttachmentColumns); the applying device records them
// as known but not yet fetched.
inline constexpr std::string_view kSnapshotAttachmentsTable = "attachments";
inline constexpr std::string_view kSnapshotAttachmentColumns =
    "blob_hash, filename, mime_type, size_bytes, object_key, object_epoch";

// The tables a snapshot carries, and the settings keys that stay on their device.
[[nodiscard]] const std::vector<std::string>& snapshot_tables();
[[nodiscard]] bool is_device_local_setting(std::string_view key);

// Reads the four tables ("SELECT * FROM {}" order), leaving out device-local settings, and the
// shareable attachment rows when the table exists.
[[nodiscard]] Result<Snapshot> capture_snapshot(const db::Connection& conn, std::int64_t user_seq,
                                                std::int64_t taken_at_ms);
[[nodiscard]] std::string snapshot_json(const Snapshot& s);
[[nodiscard]] Result<Snapshot> parse_snapshot(std::string_view text);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_snapshot(const Snapshot& s);
[[nodiscard]] Result<Snapshot> decode_snapshot(std::span<const std::uint8_t> gz);
// A row value as it is applied: integers, reals, texts, blobs ({"$b64": ...}) and NULL.
[[nodiscard]] db::Value snapshot_column_value(const nlohmann::json& v);

// doc_id_ct of a snapshot entry: base64 of HMAC-SHA256(meta key, "snapshot").
[[nodiscard]] std::string snapshot_doc_id_ct(std::span<const std::uint8_t> meta_key);
// The newest snapshot entry of the account (stream 3 read in pages of 500), if any.
[[nodiscard]] WireResult<std::optional<RemoteOp>> latest_snapshot_entry(std::string_view relay_url,
                                                                        const keys::DeviceKeys& device,
                                                                        std::string_view user_id);

}  // namespace velbrin::sync::wire
