/*
 * Binds the trail folder export to the command table. Each handler reads its arguments from the
 * call, hands them to the export functions and turns their result into an Outcome; VELBRIN_TRY
 * leaves the handler with the failure text as soon as one cannot be read, so malformed arguments
 * stop a call before it touches the disk. The database handle and the data folder come from the
 * running program behind the call. A whole export lists the records, prepares the folder, then
 * sends text batches and images, and ends with a batch that has `sync` set.
 */
#include "trail_export/register.h"

#include <filesystem>
#include <string>
#include <vector>

#include "attachments/records/commands.h"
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
using dispatch::answer_value;

// The records' answer, written without building a value per page.
Outcome records_answer(const Result<TrailExportData>& r) {
  if (!r) return fail(r.error());
  // The text is already finished JSON, so it becomes the outcome as it stands.
  return r->to_json_text();
}

Outcome list_data_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  // Two stars: the first opens the result that VELBRIN_TRY leaves in `db`, the second the handle
  // it holds.
  return records_answer(export_trail_folder_list_data(**db));
}

Outcome list_index_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  return records_answer(export_trail_folder_list_index(**db));
}

Outcome page_texts_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  VELBRIN_TRY(ids, call.args().text_list("ids"));
  // One entry per asked id, repeats included: p2, p1, gone, p1 gives null, text, null, text when
  // p2 has no text and "gone" names no page.
  return answer(export_trail_folder_page_texts(**db, *ids));
}

Outcome prepare_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(overwrite, call.args().boolean("overwrite"));
  // Without `overwrite` a folder that holds anything fails, even if that is just the images folder
  // of an earlier export.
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
  // The whole list is read before the first write, so one record without its `content` refuses the
  // batch with no file written.
  VELBRIN_TRY(files, call.args().record_list("files", models::zip_text_file_reader()));
  VELBRIN_TRY(sync, call.args().opt_boolean("sync"));
  // With the export's id and the batch's number, the batch takes its place in that export's order.
  VELBRIN_TRY(export_id, call.args().opt_text("exportId"));
  VELBRIN_TRY(seq, call.args().opt_integer("seq"));
  std::vector<TextFile> batch;
  batch.reserve(files->size());
  for (const auto& f : *files) batch.push_back({f.path, f.content});
  // Tests presence, not value, so batch 0 is ordered too. Batch 1 arriving first waits for batch
  // 0; with either field absent the batch is written at once, outside any order.
  if (*export_id && *seq) {
    return answer(export_trail_folder_write_batch(*target, batch, sync->value_or(false), BatchOrder{**export_id, **seq}));
  }
  return answer(export_trail_folder_write_batch(*target, batch, sync->value_or(false)));
}

Outcome copy_image_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(src, call.args().text("srcPath"));
  VELBRIN_TRY(dest, call.args().text("destFilename"));
  const std::filesystem::path data_dir = call.app_ptr() ? call.app().data_dir() : std::filesystem::path();
  return answer(export_trail_folder_copy_image(*target, *src, *dest, data_dir));
}

// {"srcPath"|"blobHash", "destFilename"}: an image of the batched copy.
const dispatch::RecordReader<ImageCopy>& image_copy_reader() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation safe when async calls race to it.
  static const dispatch::RecordReader<ImageCopy> reader =
      dispatch::fields_reader<ImageCopy>("struct ImageCopy", [](const dispatch::Record& r) -> Result<ImageCopy> {
        // Either source may be absent, but a missing `destFilename` fails the whole list.
        VELBRIN_TRY(src, r.opt_text("srcPath"));
        VELBRIN_TRY(hash, r.opt_text("blobHash"));
        VELBRIN_TRY(dest, r.text("destFilename"));
        return ImageCopy{std::move(*src), std::move(*hash), std::move(*dest)};
      });
  return reader;
}

Outcome copy_images_cmd(Call& call) {
  VELBRIN_TRY(target, call.args().text("targetDir"));
  VELBRIN_TRY(images, call.args().record_list("images", image_copy_reader()));
  VELBRIN_TRY(export_id, call.args().opt_text("exportId"));
  const std::filesystem::path data_dir = call.app_ptr() ? call.app().data_dir() : std::filesystem::path();
  const auto db = call.app_ptr() ? call.app().state().get<db::DbHandle>() : nullptr;
  // A blob's file as attachment_local_src answers it; any failure of that counts as no file.
  const BlobSource blob_source = [&](std::string_view hash) -> std::optional<std::string> {
    // Without a program there is no blob store to ask. The lambda captures locals by reference, so
    // it must not outlive this call.
    if (data_dir.empty() || !db) return std::nullopt;
    auto src = attachments::attachment_local_src(attachments::DataDir(data_dir), *db, hash);
    // An image with no source is left out of `resolved`: seven images, two of them with hashes
    // that have no file, give at most 5.
    return src ? *src : std::nullopt;
  };
  const ImageCopyReport r = *export_id
                               ? export_trail_folder_copy_images(*target, *images, blob_source, data_dir, **export_id)
                               : export_trail_folder_copy_images(*target, *images, blob_source, data_dir);
  dispatch::Value out;
  out["resolved"] = r.resolved;
  out["copied"] = r.copied;
  // A copy that stops midway is still a successful answer, so the caller gets the counts together
  // with the error text.
  out["error"] = r.error ? dispatch::Value(*r.error) : dispatch::Value(nullptr);
  return answer_value(out);
}

Outcome zip_share_cmd(Call& call) {
  // Checked ahead of the arguments, which are then read just so that malformed ones get their own
  // message instead of the refusal.
  if (!call.app_ptr()) return fail(call.missing_state("app"));
  VELBRIN_TRY(files, call.args().record_list("files", models::zip_text_file_reader()));
  VELBRIN_TRY(images, call.args().record_list("images", models::zip_image_reader()));
  VELBRIN_TRY(readme, call.args().opt_record("readme", models::zip_text_file_reader()));
  return fail(std::string(kZipShareRefused));
}

}  // namespace

// The page calls these rows by name, so a renamed row breaks its caller. The batch write has to
// stay async because a numbered batch can block until its predecessor arrives.
void register_trail_export_commands(dispatch::CommandTable& t) {
  t.add("export_trail_folder_list_data", Mode::sync, list_data_cmd);
  // The same records without the page texts, then the texts in parts.
  t.add("export_trail_folder_list_index", Mode::sync, list_index_cmd);
  t.add("export_trail_folder_page_texts", Mode::sync, page_texts_cmd);
  t.add("export_trail_folder_prepare", Mode::sync, prepare_cmd);
  t.add("export_trail_folder_write", Mode::sync, write_cmd);
  // A batch of files, and with `sync` the flush of the whole export, runs off the window thread.
  t.add("export_trail_folder_write_batch", Mode::async, write_batch_cmd);
  t.add("export_trail_folder_copy_image", Mode::sync, copy_image_cmd);
  // Every image of an export in one call, off the window thread and the command thread.
  t.add("export_trail_folder_copy_images", Mode::async, copy_images_cmd);
  t.add("export_trail_zip_share", Mode::async, zip_share_cmd);
}

}  // namespace velbrin::trail_export
