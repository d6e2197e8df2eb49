// The blob store: the bytes of every attachment on the local disk, addressed by content. A blob is
// named by its hash (lower-case hexadecimal SHA-256 of its bytes) and lives at
// <root>/blobs/<first two hash characters>/<hash>; nothing but the bytes is kept there. The store
// is a set of free functions over a root folder with no state, cache or lock of its own.
//
//   auto path = attachments::write_blob(root, attachments::sha256_hex(bytes), bytes);
//   auto back = attachments::read_blob(root, hash);  // std::nullopt when the blob is not there
//
// A hash is refused unless it is at least two characters of 0-9 a-f only, so peer-supplied text can
// never name a path outside its shard folder. Writes go through the durable-write helper: a
// "<hash>.<32 hex>.part" file in the shard folder, flushed, renamed, and the folder flushed, so a
// file named by a bare hash is always complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "sync/primitives/hash.h"

namespace velbrin::attachments {

// 64 lower-case hexadecimal characters of the SHA-256 of the bytes: a blob's hash.
using sync::primitives::sha256_hex;

// The blob's file path; creates root/blobs/<shard> when missing. Fails with "blob hash too short"
// for fewer than two characters and refuses any character outside 0-9 a-f.
[[nodiscard]] Result<std::filesystem::path> blob_path(const std::filesystem::path& root, std::string_view hash);

// Checks the bytes against the hash ("hash mismatch: expected {}, got {}"), then writes them
// durably under the hash; answers the final path.
[[nodiscard]] Result<std::filesystem::path> write_blob(const std::filesystem::path& root, std::string_view hash,
                                                       std::span<const std::uint8_t> bytes);

// Bytes beside the hash computed from them, for a writer that needs the hash before the write
// (to name the row) without hashing the same bytes a second time. Only hash_blob makes one, so
// the pair always matches; the bytes are borrowed and must outlive it.
class HashedBlob {
 public:
  const std::string& hash() const { return hash_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend HashedBlob hash_blob(std::span<const std::uint8_t> bytes);
  HashedBlob(std::span<const std::uint8_t> bytes, std::string hash) : bytes_(bytes), hash_(std::move(hash)) {}
  std::span<const std::uint8_t> bytes_;
  std::string hash_;
};

[[nodiscard]] HashedBlob hash_blob(std::span<const std::uint8_t> bytes);

// Writes the bytes durably under their hash, as write_blob does after its check.
[[nodiscard]] Result<std::filesystem::path> write_blob(const std::filesystem::path& root, const HashedBlob& blob);

// A new blob's bytes written and flushed to a temporary file while their hash is made (beside the
// write, on a thread of its own, for a large blob); publish() then only renames the file into its
// shard folder and flushes that folder. The temporary file, "<32 hex>.part" directly in
// root/blobs, is outside every shard, so no listing or sweep sees it; one left unpublished is
// removed with the StagedBlob.
class StagedBlob {
 public:
  // Fails with the failing call's text ("create <path>: <text>", "write ...", "flush ...").
  [[nodiscard]] static Result<StagedBlob> stage(const std::filesystem::path& root, std::span<const std::uint8_t> bytes);
  StagedBlob(StagedBlob&& other) noexcept;
  StagedBlob& operator=(StagedBlob&&) = delete;
  ~StagedBlob();

  const std::string& hash() const { return hash_; }
  // Answers the blob's final path ("rename ...", "flush ..." on failure).
  [[nodiscard]] Result<std::filesystem::path> publish();

 private:
  StagedBlob(std::filesystem::path root, std::filesystem::path temp, std::string hash)
      : root_(std::move(root)), temp_(std::move(temp)), hash_(std::move(hash)) {}
  std::filesystem::path root_;
  std::filesystem::path temp_;  // empty once published or moved from
  std::string hash_;
};

// False when the path cannot be formed or examined.
[[nodiscard]] bool blob_exists(const std::filesystem::path& root, std::string_view hash);

// The bytes, or absent when no such file exists.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> read_blob(const std::filesystem::path& root,
                                                                        std::string_view hash);

// A blob that is not there counts as removed.
[[nodiscard]] Result<void> remove_blob(const std::filesystem::path& root, std::string_view hash);

// The file names (blob hashes) in the shard folders, in listing order; ".part" files, names that
// are not UTF-8, files directly in blobs/ and linked folders are left out. A missing blobs/ gives
// an empty list and is not created.
[[nodiscard]] Result<std::vector<std::string>> list_blob_files(const std::filesystem::path& root);

}  // namespace velbrin::attachments
