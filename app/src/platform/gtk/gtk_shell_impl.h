// The GTK shell's one class, for the files that implement it, each one part of the Shell
// port: gtk_shell.cpp (start and the event loop), gtk_shell_windows.cpp (windows),
// gtk_shell_screens.cpp (screens), gtk_shell_pages.cpp (our pages: the scheme, the calls,
// events and navigation) and gtk_shell_desktop.cpp (tray, menus, dialogs and the system).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell_core.h"

namespace quillmoth::platform::gtk {

class Desktop;
class PageReplies;
struct BodyHandOverCounts;

inline constexpr std::string_view kShellLog = "shell";

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  bool always_on_top = false;
  bool transparent = false;
  std::string theme;             // the title bar's; empty: the system's
  double min_width = 0, min_height = 0;
  GtkCssProvider* background = nullptr;  // the window's own colour, when it has one
  std::string page;              // the one document this view shows, for its whole life
  GdkEvent* last_press = nullptr;  // for start_dragging
  bool hidden_by_us = false;      // shown once, then hidden: it keeps its place
  bool own_process = false;       // its page's web process is its own (never shared)
  // Reloads after the web process ended, counted per minute.
  int crash_reloads = 0;
  std::chrono::steady_clock::time_point crash_window_start{};
};

class GtkShellImpl final : public GtkShell {
 public:
  GtkShellImpl(const app_config::ApplicationDescription& d, GtkShellOptions o);
  ~GtkShellImpl() override;
  Status init();

  // ---- windows (gtk_shell_windows.cpp) ----
  Status create_configured_windows() override;
  Status create_window(const app_config::WindowSettings& s) override;
  Status close_window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<WindowState> window_state(std::string_view label) const override;
  bool window_visible(std::string_view label) const override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status set_window_position(std::string_view label, double x, double y) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status set_skip_taskbar(std::string_view label, bool on) override;
  Status set_window_theme(std::string_view label, std::string_view theme) override;
  Status set_window_background(std::string_view label, app_config::Rgba c) override;
  Status toggle_maximize(std::string_view label) override;
  Result<std::string> window_theme(std::string_view label) const override;
  Status start_dragging(std::string_view label) override;
  Status set_devtools_open(std::string_view label, bool open) override;
  void set_close_requested_handler(std::function<bool(const std::string&)> handler) override;
  GtkWindow* native_window(std::string_view label) const override;
  WebKitWebView* native_webview(std::string_view label) const override;

  // ---- screens (gtk_shell_screens.cpp) ----
  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const override;
  Result<PhysicalPoint> cursor_position() const override;

  // ---- loop (gtk_shell.cpp) ----
  int run() override;
  void quit(int code) override;
  void run_on_main(std::function<void()> task) override;

  // ---- our pages (gtk_shell_pages.cpp) ----
  void set_app_command_handler(AppCommandHandler h) override;
  void set_page_event_handler(PageEventHandler h) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override;

  // ---- desktop (gtk_shell_desktop.cpp) ----
  Status set_tray(const TrayOptions& o, MenuHandler h) override;
  Status set_tray_tooltip(std::string_view t) override;
  Status remove_tray() override;
  Status popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler h) override;
  void open_file_dialog(const OpenDialogOptions& o, DialogResult done) override;
  void save_file_dialog(const SaveDialogOptions& o, DialogResult done) override;
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;
  Status reveal_items(const std::vector<std::string>& paths) override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() const override;
  Status register_deep_link_schemes(const std::vector<std::string>& schemes) override;

  // How this shell's large replies reached its pages.
  BodyHandOverCounts body_hand_over_counts() const;

 private:
  WindowEntry* find(std::string_view label) const;
  static std::unexpected<Error> no_window(std::string_view label);
  // A view in the shared web page process, if any window has one.
  WebKitWebView* any_shared_view() const;
  Desktop& desktop();
  Status launch(std::string_view url) const;

  void connect_window_signals(WindowEntry& e);
  void destroy_entry(const std::string& label);
  void release_memory_soon();
  static gboolean on_release_memory(gpointer self_p);
  void forget(WindowEntry* e);
  void reload_after_crash(WindowEntry& e);

  void deliver(const std::string& window, const std::string& event, const std::string& payload_json);
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  void serve(WebKitURISchemeRequest* req);
  void handle_ipc(WebKitURISchemeRequest* req, const std::string& path);
  bool is_local_call(WebKitURISchemeRequest* req, const std::string& page) const;

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_p);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_p);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* ev, gpointer self_p);
  static void on_view_close(WebKitWebView* view, gpointer self_p);
  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self_p);
  static void on_window_realize(GtkWidget* win, gpointer self_p);
  static gboolean on_delete(GtkWidget* win, GdkEvent*, gpointer self_p);
  static void on_window_destroy(GtkWidget* win, gpointer self_p);

  const app_config::ApplicationDescription& description_;
  GtkShellOptions options_;
  ShellCore core_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PageReplies> page_replies_;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  std::map<WebKitWebView*, WindowEntry*> by_view_;
  std::unique_ptr<Desktop> desktop_;
  std::function<bool(const std::string&)> close_handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  guint release_source_ = 0;  // the pending release after a close
  int exit_code_ = 0;
};

}  // namespace quillmoth::platform::gtk
