// The save dialog's answer as a file path. Dialogs answer either a path or a file URL (a portal
// usually answers the URL); both end up as the local path to write.
//
//   export_::dialog_file_path("/home/me/a b.zip");             // unchanged
//   export_::dialog_file_path("file:///home/me/a%20b.zip");     // "/home/me/a b.zip"
//   export_::dialog_file_path("sftp://host/x.zip");
//     // "the file picker returned sftp://host/x.zip, which cannot be written to directly"
#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.h"

namespace velbrin::export_ {

[[nodiscard]] Result<std::filesystem::path> dialog_file_path(std::string_view answer);

}  // namespace velbrin::export_
