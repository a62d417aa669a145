/*
 * Turns the caller's save options into a native chooser, presets its folder and name, then passes
 * it on with the callback.
 */
#include "platform/gtk/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "platform/gtk/gtk_file_chooser.h"

namespace quillmoth::platform::gtk {

void show_save_dialog(const SaveDialogOptions& o, GtkWindow* parent, DialogResult done) {
  GtkFileChooserNative* chooser = new_file_chooser(o.title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, o.filters);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (o.folder) {
    // With the error code, a missing or unreadable folder counts as no directory instead of
    // throwing, and no folder is preset.
    std::error_code ec;
    if (std::filesystem::is_directory(*o.folder, ec)) gtk_file_chooser_set_current_folder(fc, o.folder->c_str());
  }
  // Only fills the name field, so the file need not exist yet.
  if (!o.file_name.empty()) gtk_file_chooser_set_current_name(fc, o.file_name.c_str());
  run_file_chooser(chooser, parent, std::move(done));
}

}  // namespace quillmoth::platform::gtk
