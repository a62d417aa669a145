// The desktop facilities of the GTK shell: tray icon and menus (Ayatana AppIndicator),
// file dialogs (the native chooser), and handing URLs and folders to the system.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app_config/app_description.h"
#include "platform/shell.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;

namespace quillmoth::platform::gtk {

// A new pixbuf (own reference) holding a copy of square RGBA pixels.
GdkPixbuf* icon_pixbuf(const std::uint8_t* rgba, int side);

// The application's own icon, `side` pixels square (own reference), drawn from the front
// end's logo built into the program: the tray icon and every window's title-bar icon. The
// built-in disc, scaled, when the logo is missing or GdkPixbuf has no SVG loader.
GdkPixbuf* app_icon_pixbuf(const app_config::ApplicationDescription& description, int side);
// Gives every window that icon in the sizes window managers and task bars pick from.
void set_default_window_icons(const app_config::ApplicationDescription& description);

// Opens a URI with the user's default handler through GIO (no command shell).
Status launch_default_for_uri(std::string_view uri);
// Opens an absolute local path (file or folder) with its default handler.
Status open_local_path(std::string_view path);
// Shows the items in the file manager (FileManager1 over D-Bus), else opens their folder.
Status reveal_in_file_manager(const std::vector<std::string>& paths);

class Desktop {
 public:
  explicit Desktop(const app_config::ApplicationDescription& description);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Status set_tray(const TrayOptions& options, MenuHandler on_item);
  Status set_tray_tooltip(std::string_view tooltip);
  Status remove_tray();
  Status popup_menu(const std::vector<MenuItem>& items, MenuHandler on_item);
  void open_file_dialog(const OpenDialogOptions& options, GtkWindow* parent, DialogResult done);
  // The tray's current menu (null without a tray), for tests.
  GtkMenu* tray_menu() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmoth::platform::gtk
