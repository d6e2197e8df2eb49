// Local images: the two commands that save an image file into the data folder's images/ folder,
// and the launch pass that turns the localImage nodes of stored pages into attachment nodes.
//
//   auto path = backfill::save_image_bytes(data_dir, bytes, ".PNG");   // <data>/images/<uuid>.png
//   auto counts = backfill::backfill_local_images(data_dir, db);
//
// A localPath comes from a page document, which other devices can write: the pass reads only a
// regular file (at most 100 MiB) that lies, after resolving links, inside the data folder's
// images/ folder. A page the user saved after the pass read it is left for the next launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "attachments/records/row.h"
#include "db/handle.h"
#include "db/progress.h"
#include "error/error.h"

namespace velbrin::attachments::backfill {

// ext: leading dots removed, lower-cased; one holding "/" or "\" is refused before anything is
// written. Answers the new file's path.
[[nodiscard]] Result<std::string> save_image_bytes(const DataDir& data_dir, std::span<const std::uint8_t> bytes,
                                                   std::string_view ext);

// Copies a regular file of at most 100 MiB; the extension is the source's ("png" without one).
[[nodiscard]] Result<std::string> save_image_file(const DataDir& data_dir, const std::string& src_path);

struct BackfillCounts {
  std::int64_t images_converted = 0;
  std::int64_t pages_converted = 0;
  std::int64_t pages_deferred = 0;
};

// `before_save` (checks only) runs for each rewritten page just before its save takes the lock.
// Progress, when given, counts the pages holding local images walked so far; the total is
// reported once every one was walked (a stopped pass never reports it).
[[nodiscard]] Result<BackfillCounts> backfill_local_images(const DataDir& data_dir, db::DbHandle& db,
                                                           std::stop_token stop = {},
                                                           const std::function<void(const std::string&)>& before_save = {},
                                                           const db::ProgressFn& progress = {});

// The node walk: rewrites localImage nodes with a usable localPath in place; answers how many.
[[nodiscard]] Result<std::int64_t> convert_image_nodes(nlohmann::json& value, const DataDir& data_dir,
                                                       db::DbHandle& db);

// The attachment node's attributes for a stored localImage.
[[nodiscard]] Result<nlohmann::json> convert_local_image(const DataDir& data_dir, db::DbHandle& db,
                                                         const nlohmann::json& attrs);

[[nodiscard]] std::string image_filename(const nlohmann::json& attrs);
[[nodiscard]] bool has_local_path(const nlohmann::json& attrs);

// The thread body: one pass, its counts logged. Each progress report of the pass is kept in
// image_backfill_status() and announced through the notifier, when one is installed (the program
// sends "image-backfill-progress" to the page, which reads the figures with image_backfill_progress).
void image_backfill_thread(DataDir data_dir, std::shared_ptr<db::DbHandle> db, std::stop_token stop);
db::ProgressStatus& image_backfill_status();
// The process-wide callback of every progress report; the first one installed stays.
void install_image_backfill_notifier(std::function<void()> callback);

}  // namespace velbrin::attachments::backfill
