// Reading a file that someone else named (a path from the page, or one that arrived inside a
// synced document) without trusting it: the path is examined before it is opened, and only a
// regular file of at most the given size is read. A FIFO, a device such as /dev/zero, a folder or
// a socket is refused without a read, so it can neither block the caller nor fill its memory.
//
//   auto bytes = attachments::read_source_file(path, attachments::kMaxAttachmentBytes);
//   if (!bytes && bytes.error().too_large) ...   // bytes.error().size holds the size seen
//   if (!bytes) return fail("read source: " + bytes.error().text);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velbrin::attachments {

// The largest attachment accepted (100 MiB); a file of exactly this size is accepted.
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;

struct SourceError {
  bool too_large = false;  // a regular file above the limit; `size` holds its size
  std::uint64_t size = 0;
  std::string text;        // the operating system's text, or "not a regular file"
};

// The whole file. The file is opened non-blocking and examined again through its descriptor, so a
// path swapped for a FIFO between the two looks is still refused; a file that grows past the
// limit while it is read counts as too large.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SourceError> read_source_file(const std::filesystem::path& path,
                                                                                     std::uint64_t max_bytes);

// The size text of an over-limit attachment: "file is {} bytes; v0.4 caps attachments at {}".
[[nodiscard]] std::string too_large_text(std::uint64_t size);

}  // namespace velbrin::attachments
