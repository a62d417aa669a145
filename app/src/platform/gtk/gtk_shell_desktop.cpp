// The GTK shell's tray and menus, file dialogs, and what it hands to the system: links,
// files, autostart and the deep-link schemes.
#include "platform/gtk/gtk_save_dialog.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/page_reply_transport.h"
#include "platform/gtk/xdg_entries.h"

namespace quillmoth::platform::gtk {

// Carries out the shell's desktop requests by passing them on, keeping no state of its own here.
// Tray, popup menu and open dialog calls go to the object returned by desktop(); the save dialog,
// paths, autostart and scheme registration go to free functions. Those that write system entries
// take their names from description_ and the program path from options_ or the running program.
Status GtkShellImpl::set_tray(const TrayOptions& o, MenuHandler h) { return desktop().set_tray(o, std::move(h)); }

Status GtkShellImpl::set_tray_tooltip(std::string_view t) { return desktop().set_tray_tooltip(t); }

Status GtkShellImpl::remove_tray() { return desktop().remove_tray(); }

Status GtkShellImpl::popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler h) {
  // The label is only checked, not passed on, so an unknown window fails before the handler is
  // moved away.
  if (!find(window)) return no_window(window);
  return desktop().popup_menu(items, std::move(h));
}

void GtkShellImpl::open_file_dialog(const OpenDialogOptions& o, DialogResult done) {
  GtkWindow* parent = o.parent_window ? native_window(*o.parent_window) : nullptr;
  desktop().open_file_dialog(o, parent, std::move(done));
}

void GtkShellImpl::save_file_dialog(const SaveDialogOptions& o, DialogResult done) {
  show_save_dialog(o, o.parent_window ? native_window(*o.parent_window) : nullptr, std::move(done));
}

Status GtkShellImpl::open_url(std::string_view url) { return launch(url); }

// Shared by open_url and on_decide_policy, which tests the opener scope before calling. A
// url_launcher in the options replaces the system's; the navigation test uses one to record
// addresses.
Status GtkShellImpl::launch(std::string_view url) const {
  return options_.url_launcher ? options_.url_launcher(url) : launch_default_for_uri(url);
}

Status GtkShellImpl::open_path(std::string_view path) { return open_local_path(path); }

Status GtkShellImpl::reveal_items(const std::vector<std::string>& paths) { return reveal_in_file_manager(paths); }

Status GtkShellImpl::set_autostart(bool enabled) {
  // Removal needs only the identifier, so it comes before the program lookup and cannot fail on
  // it.
  if (!enabled) return remove_autostart_entry(description_.identifier);
  // A path set in the options wins over the looked-up one; wrapping it in Result gives both
  // branches one type.
  auto program = options_.program ? Result<std::filesystem::path>(*options_.program) : own_program_path();
  if (!program) return fail(program.error());
  return write_autostart_entry(description_.identifier, description_.product_name, *program, {});
}

Result<bool> GtkShellImpl::autostart_enabled() const { return autostart_entry_enabled(description_.identifier); }

Status GtkShellImpl::register_deep_link_schemes(const std::vector<std::string>& schemes) {
  auto program = options_.program ? Result<std::filesystem::path>(*options_.program) : own_program_path();
  if (!program) return fail(program.error());
  // Keyed by package_name, while the autostart entry is keyed by identifier.
  return register_scheme_handler(description_.package.package_name, description_.product_name, *program, schemes);
}

}  // namespace quillmoth::platform::gtk
