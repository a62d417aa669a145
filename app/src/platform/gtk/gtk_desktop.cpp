/*
 * Provides the tray icon, menus, file dialogs and the opening of files and links on top of GTK,
 * GIO and D-Bus. Setting the tray writes a PNG into a private folder, makes or updates the
 * indicator and builds its menu, whose items all report to one shared handler. Opening a path
 * turns it into a URI for the default application; revealing items falls back to opening a folder
 * when the file manager gives no reply. The desktop's state holds the indicator, the popup and any
 * temporary folder until they are replaced or the destructor releases them.
 */
#include "platform/gtk/gtk_desktop.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/util/log.h"
#include "platform/gtk/gtk_file_chooser.h"
#include "platform/gtk/gtk_tray_indicator.h"
#include "platform/linux/tray_icon_folder.h"
#include "base/util/private_folder.h"

namespace quillmoth::platform::gtk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "shell";
constexpr int kTrayIconFileSide = 128;

std::string take_error(GError* err) {
  std::string s = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

// A folder only this user can use, for files the tray needs (its icon). Without a
// runtime folder it is made afresh with an unguessable name in the temporary folder (no
// other user can take the name first) and kept in `made` for the process's later icons;
// it is removed with the desktop, and one that a killed process left is cleared then.
Result<fs::path> private_runtime_dir(std::optional<TrayIconFolder>& made) {
  // Only an absolute value counts: when it is unset, empty or relative, the temporary folder is
  // used instead.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    fs::path base = fs::path(r) / "quillmoth-ai";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (const FolderTrust trust = folder_trust(base, 0); trust != FolderTrust::own)
      return fail(fmt::format("the folder {} is not ours", base.string()));
    ::chmod(base.c_str(), 0700);
    return base;
  }
  // A folder made by an earlier call is used again, so repeated tray updates do not leave a new
  // folder each time.
  if (made) return made->path;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto folder = make_tray_icon_folder(temp);
  if (!folder) return fail(folder.error());
  made = std::move(*folder);
  return made->path;
}

// What an item's signal needs in order to report a choice. The signal connection owns it and
// deletes it when the item is destroyed, which also gives up its share of the handler.
struct MenuBinding {
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};

// Builds the menu by recursion, passing the same handler to every level. A submenu wins over an
// id: an item with both only opens its submenu and reports nothing. An item with text but neither
// id nor submenu is shown without any action.
GtkWidget* build_menu(const std::vector<MenuItem>& items, const std::shared_ptr<MenuHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* w;
    if (item.id.empty() && item.text.empty()) {
      w = gtk_separator_menu_item_new();
    } else if (item.checked) {
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Must come before the signal is connected: changing the state of a check item emits
      // "activate", which would call the handler while the menu is still being built.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *item.checked);
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(item.submenu, handler));
    } else if (!item.id.empty()) {
      auto* binding = new MenuBinding{item.id, handler};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* b = static_cast<MenuBinding*>(p);
            if (*b->handler) (*b->handler)(b->id);
          }),
          binding, [](gpointer p, GClosure*) { delete static_cast<MenuBinding*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

GdkPixbuf* icon_pixbuf(const std::uint8_t* rgba, int side) {
  // The pixels are copied here, so `rgba` need not outlive the call. They are packed at four bytes
  // each without row padding: a side of 128 gives rows of 512 bytes and 65536 bytes in all.
  GBytes* bytes = g_bytes_new(rgba, static_cast<gsize>(side) * side * 4);
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  g_bytes_unref(bytes);
  return p;
}

namespace {

// Gives a pixbuf the caller must unref, or null when there is no SVG loader or the data cannot be
// drawn. The errors are dropped, as the caller has another icon to fall back on.
GdkPixbuf* render_svg(const std::string& svg, int side) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &err);
  if (!loader) {
    g_clear_error(&err);
    return nullptr;
  }
  // Set before any data is written, so that the drawing is rendered at this size.
  gdk_pixbuf_loader_set_size(loader, side, side);
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &err);
  // Leaves `err` null again for the close below; GLib does not accept an error variable that is
  // already set.
  g_clear_error(&err);
  // Closed in every case: a loader dropped open complains.
  bool closed = gdk_pixbuf_loader_close(loader, &err);
  g_clear_error(&err);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns; without this reference the image would be freed along
  // with the loader.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GdkPixbuf* app_icon_pixbuf(const app_config::ApplicationDescription& d, int side) {
  // A side below 1 is replaced by the default one, which also spares the disc any scaling further
  // down.
  if (side < 1) side = app_config::kDefaultIconSide;
  if (d.assets) {
    if (auto logo = d.assets->get("logo.svg")) {
      if (GdkPixbuf* drawn = render_svg(logo->bytes, side)) return drawn;
    }
  }
  GdkPixbuf* disc = icon_pixbuf(d.default_window_icon.data(), app_config::kDefaultIconSide);
  if (side == app_config::kDefaultIconSide) return disc;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(disc, side, side, GDK_INTERP_BILINEAR);
  g_object_unref(disc);
  return scaled;
}

void set_default_window_icons(const app_config::ApplicationDescription& d) {
  GList* icons = nullptr;
  for (int side : {16, 24, 32, 48, 64, 128}) icons = g_list_append(icons, app_icon_pixbuf(d, side));
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and the references made here can be
  // released at once.
  g_list_free_full(icons, g_object_unref);
}

namespace {

// The reason of a GLib error in the app's language, picked by its domain and code: the
// texts of the openers reach a person ("打开所在文件夹"). Others keep GLib's own message.
std::string glib_reason(GError* err) {
  if (!err) return "未知错误";
  std::string why = err->message;
  if (err->domain == G_IO_ERROR) {
    switch (err->code) {
      case G_IO_ERROR_NOT_FOUND: why = "文件或目录不存在"; break;
      case G_IO_ERROR_PERMISSION_DENIED: why = "没有访问权限"; break;
      case G_IO_ERROR_NOT_SUPPORTED: why = "系统中没有可以打开它的应用"; break;
      case G_IO_ERROR_TIMED_OUT: why = "操作超时"; break;
      case G_IO_ERROR_CANCELLED: why = "操作已取消"; break;
      default: break;
    }
  } else if (err->domain == G_FILE_ERROR) {
    switch (err->code) {
      case G_FILE_ERROR_NOENT: why = "文件或目录不存在"; break;
      case G_FILE_ERROR_ACCES:
      case G_FILE_ERROR_PERM: why = "没有访问权限"; break;
      case G_FILE_ERROR_NOTDIR: why = "路径中有一项不是目录"; break;
      default: break;
    }
  } else if (err->domain == G_SPAWN_ERROR) {
    why = err->code == G_SPAWN_ERROR_NOENT ? "找不到用来打开它的程序" : "无法启动用来打开它的程序";
  }
  // The error is taken over from the caller, who must not use it afterwards; `why` is a copy and
  // survives the free.
  g_error_free(err);
  return why;
}

}  // namespace

Status launch_default_for_uri(std::string_view uri) {
  std::string u(uri);
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return {};
  // A local file is named by its path, not its file:// address.
  std::string shown = u;
  if (gchar* path = g_filename_from_uri(u.c_str(), nullptr, nullptr)) {
    shown = path;
    g_free(path);
  }
  return fail(fmt::format("无法打开 {}：{}", shown, glib_reason(err)));
}

Status open_local_path(std::string_view path) {
  fs::path p(path);
  // GFile would resolve a relative path against the process's working directory, so it is refused
  // here.
  if (!p.is_absolute()) return fail(fmt::format("path \"{}\" is not absolute", std::string(path)));
  GFile* f = g_file_new_for_path(p.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  Status st = launch_default_for_uri(uri);
  g_free(uri);
  return st;
}

// Sends all paths in one ShowItems call, which can block the caller for up to 3000 ms, and takes
// any reply as success. Otherwise only the first path counts: for /a/x and /b/y the fallback opens
// /a.
Status reveal_in_file_manager(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("nothing to show");
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    GFile* f = g_file_new_for_path(p.c_str());
    gchar* uri = g_file_get_uri(f);
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    g_object_unref(f);
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  } else {
    // The D-Bus call consumes the builder when its arguments are packed; without a bus that never
    // happens, so its contents are released here.
    g_variant_builder_clear(&uris);
  }
  log::info(kLog, "file manager cannot show items; opening the folder", {{"error", take_error(err)}});
  return open_local_path(fs::path(paths.front()).parent_path().string());
}

struct Desktop::State {
  // Held by reference: the description must outlive the desktop and the tray's icon hook, which
  // also refers to it.
  const app_config::ApplicationDescription& description;
  AppIndicator* indicator = nullptr;
  std::shared_ptr<MenuHandler> tray_handler;
  GtkWidget* popup = nullptr;
  std::optional<TrayIconFolder> temp_icon_dir;  // made by this process, removed with it
};

Desktop::Desktop(const app_config::ApplicationDescription& d) : state_(new State{d}) {}

// The tray goes before the temporary folder, because the indicator's icon file lies in it. A
// folder under XDG_RUNTIME_DIR is left in place.
Desktop::~Desktop() {
  remove_tray();
  if (state_->popup) gtk_widget_destroy(state_->popup);
  if (state_->temp_icon_dir) {
    std::error_code ec;
    fs::remove_all(state_->temp_icon_dir->path, ec);
  }
}

Status Desktop::set_tray(const TrayOptions& o, MenuHandler on_item) {
  auto dir = private_runtime_dir(state_->temp_icon_dir);
  if (!dir) return fail(dir.error());
  // Checked before the icon is drawn: a side of 22 needs 22 * 22 * 4 = 1936 bytes. Empty pixels
  // ask for the application's own icon.
  if (!o.icon_rgba.empty() && o.icon_rgba.size() != static_cast<std::size_t>(o.icon_size) * o.icon_size * 4)
    return fail("the tray icon's pixels do not match its size");
  // The indicator takes an icon file, not pixels: large enough for any status-notifier
  // host to scale down; the XEmbed stand-in draws the size its tray asks for.
  fs::path icon = *dir / fmt::format("tray-{}.png", o.id);
  GdkPixbuf* pb = o.icon_rgba.empty() ? app_icon_pixbuf(state_->description, kTrayIconFileSide)
                                      : icon_pixbuf(o.icon_rgba.data(), o.icon_size);
  GError* err = nullptr;
  bool saved = gdk_pixbuf_save(pb, icon.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) return fail(fmt::format("cannot write the tray icon: {}", take_error(err)));

  // The indicator is made once and then updated, so a later call with another `o.id` changes the
  // icon's file name but not the indicator's id.
  if (!state_->indicator) {
    std::string id = fmt::format("{}-{}", state_->description.package.package_name, o.id);
    state_->indicator = new_tray_indicator(id.c_str(), icon.c_str());
  } else {
    app_indicator_set_icon_full(state_->indicator, icon.c_str(), o.tooltip.c_str());
  }
  state_->tray_handler = std::make_shared<MenuHandler>(std::move(on_item));
  TrayIndicatorHooks hooks;
  if (o.icon_rgba.empty()) {
    // Only the application's icon can be drawn afresh at any side; pixels from the caller come in
    // one size and get no hook.
    hooks.icon_at = [&description = state_->description](int side) { return app_icon_pixbuf(description, side); };
  }
  if (o.click_item) {
    // A weak pointer, so the hook does not keep the handler alive: once its last owner is gone, a
    // click does nothing.
    hooks.activate = [handler = std::weak_ptr<MenuHandler>(state_->tray_handler), item = *o.click_item] {
      if (auto h = handler.lock()) (*h)(item);
    };
  }
  set_tray_indicator_hooks(state_->indicator, std::move(hooks));
  // An indicator always shows a menu; it is rebuilt on each change.
  GtkWidget* menu = build_menu(o.menu, state_->tray_handler);
  app_indicator_set_menu(state_->indicator, GTK_MENU(menu));
  app_indicator_set_title(state_->indicator, o.tooltip.c_str());
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

GtkMenu* Desktop::tray_menu() const {
  return state_->indicator ? app_indicator_get_menu(state_->indicator) : nullptr;
}

Status Desktop::set_tray_tooltip(std::string_view tooltip) {
  if (!state_->indicator) return fail("no tray icon");
  app_indicator_set_title(state_->indicator, std::string(tooltip).c_str());
  return {};
}

Status Desktop::remove_tray() {
  // Without a tray this does nothing and still succeeds, so the destructor can call it
  // unconditionally. Going passive first hides the icon even if something else still holds a
  // reference.
  if (state_->indicator) {
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state_->indicator);
    state_->indicator = nullptr;
  }
  state_->tray_handler.reset();
  return {};
}

Status Desktop::popup_menu(const std::vector<MenuItem>& items, MenuHandler on_item) {
  // A popup stays allocated after it closes; it is destroyed here by the next one, or by the
  // destructor.
  if (state_->popup) gtk_widget_destroy(state_->popup);
  state_->popup = build_menu(items, std::make_shared<MenuHandler>(std::move(on_item)));
  gtk_menu_popup_at_pointer(GTK_MENU(state_->popup), nullptr);
  return {};
}

void Desktop::open_file_dialog(const OpenDialogOptions& o, GtkWindow* parent, DialogResult done) {
  GtkFileChooserNative* chooser = new_file_chooser(
      o.title, parent, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, o.filters);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, o.multiple);
  if (o.default_path) {
    fs::path p(*o.default_path);
    std::error_code ec;
    // An existing folder becomes the starting place. Any other path, including one that does not
    // exist, is passed on as the file to select.
    if (fs::is_directory(p, ec)) gtk_file_chooser_set_current_folder(fc, p.c_str());
    else gtk_file_chooser_set_filename(fc, p.c_str());
  }
  run_file_chooser(chooser, parent, std::move(done));
}

}  // namespace quillmoth::platform::gtk
