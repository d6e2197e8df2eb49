// The file side of the trail folder export. The front end composes every file; these calls only
// ready the chosen folder, write one text file (or a batch of them) at a relative path inside it,
// copy one image into its "images" folder and flush the export to the disk once at its end.
//
//   trail_export::export_trail_folder_prepare("/home/me/export", false);   // "folder is not empty"
//   trail_export::export_trail_folder_write("/home/me/export", "trail/2024-05-01.md", text);
//   trail_export::export_trail_folder_write_batch("/home/me/export", files, /*sync=*/true);
//   bool copied = *trail_export::export_trail_folder_copy_image("/home/me/export", src, "a.png", data_dir);
//   auto report = trail_export::export_trail_folder_copy_images("/home/me/export", images, blob_source, data_dir);
//
// Confinement: a relative path is refused when it is absolute, holds a root or a "..", or holds a
// NUL. Beyond that lexical rule, every folder on the way to a written file is created and opened
// one step at a time without following links, so a link planted inside the target (pointing
// anywhere) is refused with "path escapes target dir" instead of being written through, and the
// file itself is opened with O_NOFOLLOW.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace velbrin::trail_export {

// The target joined with the relative path's plain components, or the rule's error text:
// "relative_path must not be absolute", "absolute or rooted component rejected",
// "parent-dir traversal rejected", "path escapes target dir".
[[nodiscard]] Result<std::filesystem::path> resolve_relative_path(const std::filesystem::path& target,
                                                                  std::string_view relative);

// Creates the target when missing (with its parents) and its "images" folder; refuses a target
// that is not a folder, and one with entries unless `overwrite` (which removes nothing).
[[nodiscard]] Result<void> export_trail_folder_prepare(std::string_view target_dir, bool overwrite);

// Writes `content` at the relative path, creating missing folders on the way; replaces a file of
// that name.
[[nodiscard]] Result<void> export_trail_folder_write(std::string_view target_dir, std::string_view relative_path,
                                                     std::string_view content);

// One file of a batched write: its relative path and its text.
struct TextFile {
  std::string_view path;
  std::string_view content;
};

// Writes the files in order as export_trail_folder_write does, but without flushing each one to
// the disk; the folders on the way are walked and checked once per batch. The bytes of a large
// batch go to their temporary files on a few threads at once; the files are then renamed into
// place in order. The first failure ends the batch with its text preceded by the file's relative
// path and ": " (the files before it stay written, no file after it appears). With `sync`,
// everything written so far to the target's file system is flushed to the disk after the last
// file, as sync_export_folder does.
[[nodiscard]] Result<void> export_trail_folder_write_batch(std::string_view target_dir, std::span<const TextFile> files,
                                                           bool sync);

// A batch's place in its export: the export's own id (chosen by the caller) and the batch's
// number in it, from 0.
struct BatchOrder {
  std::string export_id;
  std::int64_t seq = 0;
};

// The batched write of one export whose next batch is sent before the last one answered: the
// batches are written strictly in the order of their numbers (a batch waits at most two minutes
// for the one before it and two seconds for the export's batch 0, then answers kBatchOutOfOrder),
// and once one failed, every later batch of the export answers
// kEarlierBatchFailed without writing anything, so that no file after a failing one appears.
// Batch 0 starts the export. With `sync` (the export's last batch), the call answers once every
// file the export wrote (and every image copied with its id) and the folders that hold them are
// on the disk ("sync export folder: {}" when that fails); the batch's own files are renamed into
// place only after the others' bytes are there. Only the export's own files are flushed, not the
// whole file system, whose other dirty data (of other programs) the export never waits for.
[[nodiscard]] Result<void> export_trail_folder_write_batch(std::string_view target_dir, std::span<const TextFile> files,
                                                           bool sync, const BatchOrder& order);

inline constexpr std::string_view kEarlierBatchFailed = "an earlier batch of this export failed";
inline constexpr std::string_view kBatchOutOfOrder = "write batch: the export's earlier batches never arrived";

// Flushes the file system that holds the target folder to the disk, once for a whole export:
// "sync export folder: {}" when that fails (which includes a failed write-back of any file).
[[nodiscard]] Result<void> sync_export_folder(std::string_view target_dir);

// Copies the image at `src_path` to "images/<dest_filename>" under the target, replacing a file of
// that name that holds other bytes. Answers false when the destination already holds the same
// bytes or is no plain file, or when the source is not a regular file inside the data folder's
// "images" or "blobs" folder (page documents come from other devices too, so their paths
// must not choose which local file is copied).
[[nodiscard]] Result<bool> export_trail_folder_copy_image(std::string_view target_dir, std::string_view src_path,
                                                          std::string_view dest_filename,
                                                          const std::filesystem::path& data_dir);

// One image of a batched copy: its source file, or the hash of the blob whose local file is the
// source, and its name in "images".
struct ImageCopy {
  std::optional<std::string> src_path;
  std::optional<std::string> blob_hash;
  std::string dest_filename;
};

// The local file of a blob by its hash; none when it has none (or cannot be asked).
using BlobSource = std::function<std::optional<std::string>(std::string_view blob_hash)>;

// What a batched copy did: the images with a source (a path, or a blob with a local file), the
// images copied, and the failure that ended the copies, if one did.
struct ImageCopyReport {
  std::int64_t resolved = 0;
  std::int64_t copied = 0;
  std::optional<std::string> error;
};

// Every image of an export in one call: first each blob hash is resolved to its local file (an
// image without one is skipped), then the images with a source are copied in order as
// export_trail_folder_copy_image copies one. The first failing copy ends the copies; the report
// names it with what was copied before it.
[[nodiscard]] ImageCopyReport export_trail_folder_copy_images(std::string_view target_dir,
                                                              std::span<const ImageCopy> images,
                                                              const BlobSource& blob_source,
                                                              const std::filesystem::path& data_dir);

// The same, for the export of that id (see BatchOrder): the images copied are flushed to the disk
// with the export's files, by its last batch.
[[nodiscard]] ImageCopyReport export_trail_folder_copy_images(std::string_view target_dir,
                                                              std::span<const ImageCopy> images,
                                                              const BlobSource& blob_source,
                                                              const std::filesystem::path& data_dir,
                                                              const std::string& export_id);

// The one-archive share of other platforms: always refused here.
inline constexpr std::string_view kZipShareRefused = "export to one zip works on android; here, export to a folder";

}  // namespace velbrin::trail_export
