// Blobs and attachment objects as files named by their hash, one folder per account:
// <root>/<user id>/<64 hex>. A file appears whole or not at all: it goes through the durable-write
// helper (a temporary name in the same folder, fsync, rename, fsync of the folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.h"

namespace velbrin::relay {

class ContentFiles {
 public:
  explicit ContentFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // Callers pass only UUID user ids and 64-hex names (checked before they get here).
  [[nodiscard]] Result<void> write(const std::string& user_id, const std::string& name, std::string_view bytes) const;
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& user_id, const std::string& name) const;
  [[nodiscard]] bool exists(const std::string& user_id, const std::string& name) const;
  void remove(const std::string& user_id, const std::string& name) const;
  void remove_user(const std::string& user_id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace velbrin::relay
