// Blobs and attachment objects as files named by their hash, one folder per account:
// <root>/<user id>/<64 hex>. A file appears whole or not at all: it goes through the durable-write
// helper (a temporary name in the same folder, fsync, rename, fsync of the folder). An upload
// streamed from the network goes the same way through a StagedFile: its bytes are appended to the
// temporary file as they arrive, and only commit() puts the finished file under its name.
// Temporary names end in ".part"; remove_partials() takes away what a crash left of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"

namespace velbrin::relay {

// A file being received: "<name>.<32 hex>.part" in the folder of its final name. Dropped without
// commit(), it is removed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Flushes the file, renames it to its final name and flushes the folder.
  [[nodiscard]] Result<void> commit();

 private:
  friend class ContentFiles;
  void discard();
  int fd_ = -1;
  std::filesystem::path part_;
  std::filesystem::path target_;
};

class ContentFiles {
 public:
  explicit ContentFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Callers pass only UUID user ids and 64-hex names (checked before they get here).
  [[nodiscard]] Result<void> write(const std::string& user_id, const std::string& name, std::string_view bytes) const;
  [[nodiscard]] std::filesystem::path path_of(const std::string& user_id, const std::string& name) const {
    return root_ / user_id / name;
  }
  void remove(const std::string& user_id, const std::string& name) const;
  void remove_user(const std::string& user_id) const;
  // A temporary file for `name`, to be filled by the caller and committed.
  [[nodiscard]] Result<StagedFile> stage(const std::string& user_id, const std::string& name) const;
  // Removes every temporary ".part" file under the root; how many were found.
  std::size_t remove_partials() const;

 private:
  std::filesystem::path root_;
};

}  // namespace velbrin::relay
