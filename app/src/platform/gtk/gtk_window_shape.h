// Keeps a transparent window's bounding and input shape to the pixels its page draws while
// the screen has no compositing manager, where transparent pixels would show as black.
#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

// Set (to any non-null pointer) on a window whose clicks pass through: its input shape
// then stays empty while its page shapes the window.
inline constexpr const char* kClickThroughKey = "quillmoth-click-through";

// For as long as `window` lives: while the screen is not composited, the window's bounding
// and input shape are the parts of `view` that are at least half opaque, read from a
// snapshot of the page 100 ms after it was drawn anew, loaded, mapped or resized (one
// reading per burst); while it is composited the window has no shape. Changes of
// compositing at run time are followed. Main thread.
void shape_window_to_page(GtkWindow* window, WebKitWebView* view);

}  // namespace quillmoth::platform::gtk
