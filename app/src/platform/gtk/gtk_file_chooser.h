// The native file chooser both GTK dialogs are made of (the portal's when the desktop
// runs one, else GTK's own): local files only, with the filters asked for, answered once
// on the main thread with the chosen paths (none when cancelled).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/shell.h"

namespace quillmoth::platform::gtk {

// A chooser for `action` over `parent` (none for a free-standing one); an empty title
// leaves GTK's own.
GtkFileChooserNative* new_file_chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                                       const std::vector<FileFilter>& filters);

// Shows the chooser, modal over `parent` when there is one; `done` gets what was chosen
// and the chooser is freed after.
void run_file_chooser(GtkFileChooserNative* chooser, GtkWindow* parent, DialogResult done);

}  // namespace quillmoth::platform::gtk
