// A shell without a display for tests: windows are records, pages are simulated callers,
// and every side effect (events, opened URLs, tray, dialogs, autostart) is recorded.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "base/util/json_types.h"
#include "platform/shell.h"
#include "platform/shell_core.h"

namespace quillmoth::platform {

class FakeShell final : public Shell {
 public:
  explicit FakeShell(const app_config::ApplicationDescription& description);

  // A page call as the real backend would pass it on; answers synchronously when the
  // command answers at once (the dialog answers when `dialog_answer` is set).
  Result<OrderedJson> page_call(std::string_view window, const std::string& command, OrderedJson args = OrderedJson::object(),
                                bool local = true);

  // Runs the queued main-thread closures.
  void drain();

  struct Delivered {
    std::string window;
    std::string event;
    OrderedJson payload;
    std::uint64_t handler;
  };
  std::vector<Delivered> delivered;          // events that reached listening pages
  std::vector<std::string> calls;            // side-effect calls, e.g. "set_window_size main 40x50"
  std::vector<std::string> opened;           // URLs and paths handed to the system
  std::optional<TrayOptions> tray;
  MenuHandler tray_handler;
  bool autostart = false;
  std::optional<Result<std::vector<std::string>>> dialog_answer;  // next dialog's answer
  std::optional<OpenDialogOptions> last_dialog;
  std::optional<SaveDialogOptions> last_save_dialog;  // answered from `dialog_answer` too
  int exit_code = -1;

  ShellCore& core() { return core_; }
  const std::map<std::string, WindowState, std::less<>>& windows() const { return windows_; }

  Status create_window(const app_config::WindowSettings& settings) override;
  Status close_window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<WindowState> window_state(std::string_view label) const override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status set_window_position(std::string_view label, double x, double y) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status set_skip_taskbar(std::string_view label, bool on) override;
  Status set_window_theme(std::string_view label, std::string_view theme) override;
  Status set_window_background(std::string_view label, app_config::Rgba color) override;
  Status toggle_maximize(std::string_view label) override;
  Result<std::string> window_theme(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override { return screens; }
  std::optional<MonitorInfo> primary_monitor() const override;
  Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const override;
  Result<PhysicalPoint> cursor_position() const override { return cursor; }
  Status start_dragging(std::string_view label) override;
  Status set_devtools_open(std::string_view label, bool open) override;
  int run() override;
  void quit(int exit_code) override;
  void run_on_main(std::function<void()> task) override;
  void set_app_command_handler(AppCommandHandler handler) override;
  void set_page_event_handler(PageEventHandler handler) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override;
  Status set_tray(const TrayOptions& options, MenuHandler on_item) override;
  Status set_tray_tooltip(std::string_view tooltip) override;
  Status remove_tray() override;
  Status popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler on_item) override;
  void open_file_dialog(const OpenDialogOptions& options, DialogResult done) override;
  void save_file_dialog(const SaveDialogOptions& options, DialogResult done) override;
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;
  Status reveal_items(const std::vector<std::string>& paths) override;
  Status set_autostart(bool enabled) override;
  Result<bool> autostart_enabled() const override;
  void set_close_requested_handler(std::function<bool(const std::string& label)> handler) override;
  Status register_deep_link_schemes(const std::vector<std::string>& schemes) override;

  // The user closes a window: asks the close handler first, as the real shell does.
  void user_closes(std::string_view label);
  std::vector<std::string> deep_link_schemes;
  std::vector<MonitorInfo> screens{{"FAKE-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
  PhysicalPoint cursor{0, 0};
  std::string desktop_theme = "light";
  std::map<std::string, std::string, std::less<>> start_scripts;  // by window label
  // Whether the window's page has drawn (WindowState::drawn); a new window has.
  void set_drawn(std::string_view label, bool drawn) {
    if (auto it = windows_.find(label); it != windows_.end()) it->second.drawn = drawn;
  }

 private:
  Status with_window(std::string_view label, const std::function<void(WindowState&)>& change,
                     std::string call);
  ShellCore core_;
  std::function<bool(const std::string&)> close_handler_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quillmoth::platform
