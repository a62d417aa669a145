// The native save chooser of the GTK shell (the portal's when the desktop runs one, else
// GTK's own dialog): asks for one path and answers on the main thread. It confirms before
// an existing file is chosen; it writes nothing itself.
#pragma once

#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace quillmoth::platform::gtk {

void show_save_dialog(const SaveDialogOptions& options, GtkWindow* parent, DialogResult done);

}  // namespace quillmoth::platform::gtk
