// The list of a page's <select>, shown by us rather than by WebKit. WebKit keeps its list
// within the monitor GDK finds under the box; GDK does not list a monitor that has no
// output of its own (one half of a wide screen split with "xrandr --setmonitor"), and on
// such a monitor WebKit's list opened on the other one, far from its box. Ours opens under
// the box (above it where there is no room below), on whichever monitor the box is.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

// From now on the view's <select> lists are shown as menus of ours.
void show_option_menus_ourselves(WebKitWebView* view);

}  // namespace quillmoth::platform::gtk
