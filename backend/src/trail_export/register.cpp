#include "trail_export/register.h"

#include <filesystem>
#include <string>
#include <vector>

#include "db/handle.h"
#include "dispatch/value.h"
#include "models/records.h"
#include "trail_export/folder.h"
#include "trail_export/records.h"

namespace velbrin::trail_export {

namespace {

using dispatch::Call;
using dispatch::Mode;
using dispatch::Outcome;
using dispatch::answer;

Outcome list_data_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return answer(export_trail_folder_list_data(**db));
}

Outcome prepare_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(overwrite, call.args().boolean("overwrite"));
  return answer(export_trail_folder_prepare(*target, *overwrite));
}

Outcome write_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(relative, call.args().text("relativePath"));
  VELBRIN_TRY(content, call.args().text("content"));
  return answer(export_trail_folder_write(*target, *relative, *content));
}

Outcome write_batch_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(files, call.args().record_list("files", models::zip_text_file_reader()));
  VELBRIN_TRY(sync, call.args().opt_boolean("sync"));
  std::vector<TextFile> batch;
  batch.reserve(files->size());
  for (const auto& f : *files) batch.push_back({f.path, f.content});
  return answer(export_trail_folder_write_batch(*target, batch, sync->value_or(false)));
}

Outcome copy_image_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(src, call.args().text("srcPath"));
  VELBRIN_TRY(dest, call.args().text("destFilename"));
  const std::filesystem::path data_dir = call.app_ptr() ? call.app().data_dir() : std::filesystem::path();
  return answer(export_trail_folder_copy_image(*target, *src, *dest, data_dir));
}

Outcome zip_share_cmd(Call& call) {
  if (!call.app_ptr()) return fail(call.missing_state("app"));
  VELBRIN_TRY(files, call.args().record_list("files", models::zip_text_file_reader()));
  VELBRIN_TRY(images, call.args().record_list("images", models::zip_image_reader()));
  VELBRIN_TRY(readme, call.args().opt_record("readme", models::zip_text_file_reader()));
  return fail(std::string(kZipShareRefused));
}

}  // namespace

void register_trail_export_commands(dispatch::CommandTable& t) {
  t.add("export_trail_folder_list_data", Mode::sync, list_data_cmd);
  t.add("export_trail_folder_prepare", Mode::sync, prepare_cmd);
  t.add("export_trail_folder_write", Mode::sync, write_cmd);
  // A batch of files, and with `sync` the flush of the whole export, runs off the window thread.
  t.add("export_trail_folder_write_batch", Mode::async, write_batch_cmd);
  t.add("export_trail_folder_copy_image", Mode::sync, copy_image_cmd);
  t.add("export_trail_zip_share", Mode::async, zip_share_cmd);
}

}  // namespace velbrin::trail_export
