#include "platform/gtk/gtk_save_dialog.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <filesystem>

namespace quillmoth::platform::gtk {

void show_save_dialog(const SaveDialogOptions& o, GtkWindow* parent, DialogResult done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(*o.folder, ec)) gtk_file_chooser_set_current_folder(fc, o.folder->c_str());
  }
  if (!o.file_name.empty()) gtk_file_chooser_set_current_name(fc, o.file_name.c_str());
  for (const FileFilter& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  auto* heap = new DialogResult(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* cb = static_cast<DialogResult*>(p);
                     std::vector<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen.emplace_back(name);
                         g_free(name);
                       }
                     }
                     (*cb)(std::move(chosen));
                     delete cb;
                     g_object_unref(d);
                   }),
                   heap);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quillmoth::platform::gtk
