// The panel window on GTK/X11: the web view moves into a GtkLayout so that it keeps a
// fixed size while the window around it is smaller and moves (the window clips it).
#pragma once

#include <memory>

#include "platform/window_system.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

// Takes the shell's window and its web view (main thread); the web view is moved into a
// layout at once. Both stay owned by the shell.
std::unique_ptr<PanelWindow> make_gtk_panel_window(GtkWindow* window, WebKitWebView* view);

}  // namespace quillmoth::platform::gtk
