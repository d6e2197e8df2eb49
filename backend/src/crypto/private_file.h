// Owner-only files that must never tear: written through the durable-write helper as a 0600 file
// in the same owner-only folder (0700), so a crash leaves either the old content or the new,
// never a truncated file.
//
//   if (auto r = crypto::write_private_file(dir / ".dbkey", key); !r) return r;   // OS text
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace velbrin::crypto {

// Creates the folder and its missing parents as 0700 and makes the folder itself owner-only.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Replaces the file's content atomically; the error is the operating system's text.
[[nodiscard]] Result<void> write_private_file(const std::filesystem::path& file, std::string_view content);

// The whole file, or absent when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Overwrites the text's bytes with zeros (kept by the compiler) before its memory is released.
void wipe(std::string& s);

}  // namespace velbrin::crypto
