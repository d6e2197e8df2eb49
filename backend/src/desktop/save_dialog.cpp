/*
 * Lets a worker thread ask the user for a file through a dialog that lives on the main thread.
 * show_save_dialog posts the dialog's creation and blocks on a future, and on_response fulfils the
 * matching promise. A shared Pending links the two sides and passes from the posted call to the
 * dialog.
 */
#include "desktop/save_dialog.h"

#include <future>
#include <memory>

namespace velbrin::desktop {

namespace {

using Answer = std::optional<std::string>;

// Shared by the posted call and the dialog object: answers once, and with nothing when the last
// owner goes without a response (the program quitting before or while the dialog shows), so the
// waiting command always ends.
struct Pending {
  std::promise<Answer> promise;
  // A promise throws when set twice, and the destructor calls answer() again after a normal
  // response; this flag makes that second call do nothing.
  bool answered = false;
  void answer(Answer a) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(a));
  }
  ~Pending() { answer(std::nullopt); }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer) {
  auto* held = static_cast<std::shared_ptr<Pending>*>(g_object_get_data(G_OBJECT(dialog), "velbrin-pending"));
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(path);
      g_free(path);
    } else if (char* uri = gtk_file_chooser_get_uri(chooser)) {
      answer = std::string(uri);
      g_free(uri);
    }
  }
  // The answer must go out before the unref, which can destroy the dialog and with it the object
  // data that `held` points to.
  if (held) (*held)->answer(std::move(answer));
  g_object_unref(dialog);
}

}  // namespace

std::optional<std::string> show_save_dialog(App& app, const export_::SaveRequest& request) {
  auto pending = std::make_shared<Pending>();
  // The future is taken first, since `pending` is moved into the posted call below.
  std::future<Answer> answer = pending->promise.get_future();
  app.post([&app, request, pending = std::move(pending)] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), app.main_window(),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // The dialog gets its own share, so Pending survives once the posted call is gone.
    g_object_set_data_full(G_OBJECT(dialog), "velbrin-pending", new std::shared_ptr<Pending>(pending),
                           [](gpointer d) { delete static_cast<std::shared_ptr<Pending>*>(d); });
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    if (request.filter) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter->name.c_str());
      // An extension is given without its dot: "db" becomes the pattern "*.db".
      for (const auto& ext : request.filter->extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter's reference
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

export_::SaveDialog save_dialog_of(App& app) {
  return [&app](const export_::SaveRequest& request) { return show_save_dialog(app, request); };
}

}  // namespace velbrin::desktop
