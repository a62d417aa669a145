// Keeps a transparent window's bounding and input shape to the pixels its page draws:
// without a compositing manager transparent pixels would show as black, and with one a
// window without a shape gets a shadow of its whole rectangle.
#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

// Set (to any non-null pointer) on a window whose clicks pass through: its input shape
// then stays empty while its page shapes the window.
inline constexpr const char* kClickThroughKey = "quillmoth-click-through";

// For as long as `window` lives, its bounding and input shape are the parts of `view` that
// the page draws, read 100 ms after it was drawn anew, loaded, mapped or resized (one
// reading per burst): from what the view shows inside the window once its next frame is
// painted, or from a snapshot of the page where the view shows none (not mapped yet),
// also while the window is realized but not
// yet mapped (so a window shown later maps already shaped): while the screen is not composited the
// pixels at least half opaque, while it is composited every pixel with any coverage.
// Changes of compositing at run time are followed. Each time the window shows on a
// composited screen its opacity is set (to opaque), so that a compositing manager which
// shadowed its frame before it knew the frame's transparency looks at it again. Main thread.
void shape_window_to_page(GtkWindow* window, WebKitWebView* view);

// The window is about to take the frame `width` × `height` (logical) with its view at
// (view_x, view_y) inside it: until the window manager has applied it, the window keeps
// its page's pixels shaped both where they are and where they will be, so that a pointer
// resting on them is not told it left. Nothing for a window not shaped yet. Main thread.
void hold_shape_across_frame_change(GtkWindow* window, int view_x, int view_y, int width, int height);

// Whether the window's page has been read and the window cut to it (on its current X
// window); false for a window that shape_window_to_page never took.
bool window_shaped(GtkWindow* window);

}  // namespace quillmoth::platform::gtk
