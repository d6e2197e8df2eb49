/*
 * Binds the attachment and image commands to the functions that do the work. A wrapper first takes
 * its managed state, then reads its arguments by name, and hands the result of the work function
 * to answer. The data folder travels as a result that may hold an error, so most wrappers pass it
 * on unchecked and leave the refusal to the function they call. Byte payloads go through one
 * reader that only notes an excessive size; the wrapper refuses it after its other arguments are
 * read.
 */
#include "attachments/backfill/register.h"

#include <gio/gio.h>

#include "attachments/backfill/images.h"
#include "attachments/records/gc.h"
#include "attachments/records/insert.h"
#include "attachments/records/relay_deletes.h"
#include "attachments/source_file.h"
#include "db/handle.h"
#include "dispatch/call.h"
#include "dispatch/value.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::attachments::backfill {

namespace {

using dispatch::Call;
using dispatch::Outcome;
using dispatch::answer;

// Tests the pointer before app() is used, so a call without an application gets an error value
// here. An empty path counts as unresolved too, which keeps files from landing relative to the
// working directory.
DataDir data_dir_of(const Call& c) {
  if (c.app_ptr() == nullptr || c.app().data_dir().empty()) return fail("failed to resolve app data dir");
  return c.app().data_dir();
}

// "bytes": a packed byte array is measured before it is copied.
struct BytesArg {
  std::vector<std::uint8_t> bytes;
  std::uint64_t oversize = 0;  // the element count of an array above the attachment cap
};

// Reports an oversized payload as a success with empty bytes and its size in oversize, so callers
// must test oversize before they use bytes. A payload of exactly kMaxAttachmentBytes is still
// read; one element more gives oversize = kMaxAttachmentBytes + 1, which is never 0, so 0 can
// stand for "within the cap".
Result<BytesArg> read_bytes_arg(const dispatch::Document&, const nlohmann::json& v) {
  if (v.is_binary() && v.get_binary().size() > kMaxAttachmentBytes) return BytesArg{{}, v.get_binary().size()};
  if (v.is_array() && v.size() > kMaxAttachmentBytes) return BytesArg{{}, v.size()};
  auto b = dispatch::read_bytes(v);
  if (!b) return fail(b.error());
  return BytesArg{std::move(*b), 0};
}

// Takes one copy of the status and builds the answer from it, so the three values come from the
// same read.
Outcome image_backfill_progress_cmd(Call&) {
  const auto p = image_backfill_status().get();
  return dispatch::answer_value(dispatch::Value{{"running", p.running}, {"done", p.done}, {"total", p.total}});
}

Outcome attachment_add_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, c.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(path, c.args().text("sourcePath"));
  VELBRIN_TRY(sync, c.args().opt_boolean("sync"));
  return answer(attachment_add(data_dir_of(c), **db, *path, *sync));
}

Outcome attachment_add_bytes_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, c.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(bytes, c.args().record<BytesArg>("bytes", read_bytes_arg));
  VELBRIN_TRY(name, c.args().text("filename"));
  VELBRIN_TRY(mime, c.args().opt_text("mimeType"));
  VELBRIN_TRY(sync, c.args().opt_boolean("sync"));
  // Comes after the other arguments, so a call with both a bad filename and too many bytes fails
  // on the filename.
  if (bytes->oversize != 0) return fail(too_large_text(bytes->oversize));
  return answer(insert_attachment(data_dir_of(c), **db, bytes->bytes, *name, *mime, *sync));
}

Outcome attachment_list_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  return answer(attachment_list(**db));
}

Outcome attachment_local_src_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  VELBRIN_TRY(hash, c.args().text("blobHash"));
  return answer(attachment_local_src(data_dir_of(c), **db, *hash));
}

// The program's one thread for relay deletions, made with the first switch that needs it and
// kept in the application's state for as long as the program runs.
std::shared_ptr<RelayDeletes> relay_deletes_of(const Call& c) {
  if (c.app_ptr() == nullptr) return nullptr;
  dispatch::StateRegistry& state = c.app().state();
  if (auto d = state.get<RelayDeletes>()) return d;
  state.manage(std::make_shared<RelayDeletes>());  // a second maker's copy is dropped
  // Reads the registry again instead of returning the object just made: when two calls both found
  // nothing, both must end up with the one instance that was kept.
  return state.get<RelayDeletes>();
}

Outcome attachment_set_sync_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  VELBRIN_TRY(engine, c.state<op_log::OpLogEngine>("engine"));
  VELBRIN_TRY(slot, c.state<sync::config::WorkerSlot>("workerSlot"));
  VELBRIN_TRY(hash, c.args().text("blobHash"));
  VELBRIN_TRY(flag, c.args().boolean("sync"));
  // The command thread runs the page saves too: the relay request goes to a thread of its own.
  RelayDeleteHandOff hand_off;
  // The lambda holds its own shared pointer, so the deleter outlives the hand-off whatever happens
  // to the registry. Without an application the hand-off stays empty, and attachment_set_sync
  // receives it that way.
  if (auto deletes = relay_deletes_of(c)) hand_off = [deletes](RetractedObject o) { deletes->post(std::move(o)); };
  return answer(attachment_set_sync(**db, **engine, **slot, *hash, *flag, hand_off));
}

Outcome attachment_gc_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  // gc_sweep gets the plain path and not the result, so the folder error has to be returned here,
  // before the dereference.
  const DataDir dir = data_dir_of(c);
  if (!dir) return fail(dir.error());
  return answer(gc_sweep(**db, *dir));
}

Outcome attachment_local_bytes_cmd(Call& c) {
  VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
  return answer(attachment_local_bytes(**db));
}

Outcome save_image_bytes_cmd(Call& c) {
  VELBRIN_TRY(bytes, c.args().record<BytesArg>("bytes", read_bytes_arg));
  VELBRIN_TRY(ext, c.args().text("ext"));
  if (bytes->oversize != 0) return fail(too_large_text(bytes->oversize));
  return answer(save_image_bytes(data_dir_of(c), bytes->bytes, *ext));
}

Outcome save_image_file_cmd(Call& c) {
  VELBRIN_TRY(src, c.args().text("srcPath"));
  return answer(save_image_file(data_dir_of(c), *src));
}

}  // namespace

// GLib reports through err and leaves ownership with the caller: each message is copied into a
// string before g_error_free releases it. The second call may reuse err because a failed
// conversion has already returned, so it is still null there.
Result<void> open_with_default_application(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string text = err != nullptr ? err->message : "no URI for the path";
    if (err != nullptr) g_error_free(err);
    return fail(text);
  }
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  // Freed before the outcome is tested, so the success and failure paths both release the URI.
  g_free(uri);
  if (!launched) {
    std::string text = err != nullptr ? err->message : "the launcher refused the file";
    if (err != nullptr) g_error_free(err);
    return fail(text);
  }
  return ok();
}

void register_attachment_commands(dispatch::CommandTable& table, FileOpener opener) {
  // Must precede the lambda below, which copies the opener; an empty one would otherwise be stored
  // in the table.
  if (!opener) opener = open_with_default_application;
  table.add("attachment_add", dispatch::Mode::sync, attachment_add_cmd);
  table.add("image_backfill_progress", dispatch::Mode::async, image_backfill_progress_cmd);
  table.add("attachment_add_bytes", dispatch::Mode::sync, attachment_add_bytes_cmd);
  table.add("attachment_list", dispatch::Mode::sync, attachment_list_cmd);
  table.add("attachment_local_src", dispatch::Mode::sync, attachment_local_src_cmd);
  // Captures by value because the command runs after this function and its parameter are gone.
  table.add("attachment_open", dispatch::Mode::sync, [opener](Call& c) -> Outcome {
    VELBRIN_TRY(db, c.state<db::DbHandle>("db"));
    VELBRIN_TRY(hash, c.args().text("blobHash"));
    VELBRIN_TRY(name, c.args().text("filename"));
    return answer(attachment_open(data_dir_of(c), **db, *hash, opener));
  });
  table.add("attachment_set_sync", dispatch::Mode::sync, attachment_set_sync_cmd);
  table.add("attachment_gc", dispatch::Mode::sync, attachment_gc_cmd);
  table.add("attachment_local_bytes", dispatch::Mode::sync, attachment_local_bytes_cmd);
  table.add("save_image_bytes", dispatch::Mode::sync, save_image_bytes_cmd);
  table.add("save_image_file", dispatch::Mode::sync, save_image_file_cmd);
}

}  // namespace velbrin::attachments::backfill
