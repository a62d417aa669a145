/*
 * Builds a native GTK file chooser and delivers its answer to a callback. A caller creates the
 * chooser, may adjust it further, then passes it to run_file_chooser, which shows it and returns
 * at once. The answer comes later through the response signal, whose handler collects the paths,
 * calls the callback and frees both the callback and the chooser.
 */
#include "platform/gtk/gtk_file_chooser.h"

#include <fmt/format.h>

namespace quillmoth::platform::gtk {

GtkFileChooserNative* new_file_chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                                       const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(fc, TRUE);
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without their dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  return chooser;
}

void run_file_chooser(GtkFileChooserNative* chooser, GtkWindow* parent, DialogResult done) {
  // Kept on the heap because this function returns before the user answers; the response handler
  // deletes it.
  auto* heap = new DialogResult(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* cb = static_cast<DialogResult*>(p);
                     std::vector<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // One path for a save or a single choice, each chosen one otherwise.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* i = files; i; i = i->next) {
                         chosen.emplace_back(static_cast<char*>(i->data));
                         g_free(i->data);
                       }
                       g_slist_free(files);
                     }
                     (*cb)(std::move(chosen));
                     delete cb;
                     // Drops the reference held since creation, so callers must not use the
                     // chooser once it has answered.
                     g_object_unref(d);
                   }),
                   heap);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quillmoth::platform::gtk
