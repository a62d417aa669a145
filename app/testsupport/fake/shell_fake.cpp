/*
 * Plays the desktop in memory: window operations edit records in a map and log a line in calls,
 * while page calls and event listeners go through the core. Closures for the main thread wait in a
 * queue that runs only inside drain(), which page_call() and run() also call. A test that triggers
 * a dialog by other means must therefore drain before it looks for the answer.
 */
#include "fake/shell_fake.h"

#include <fmt/format.h>

#include "base/util/json_types.h"

namespace quillmoth::platform {

// Members are built in order of declaration, so the core receives this reference before windows_
// and the queue exist; its constructor may keep the reference but must not call through it.
FakeShell::FakeShell(const app_config::ApplicationDescription& description) : core_(description, *this) {}

Result<OrderedJson> FakeShell::page_call(std::string_view window, const std::string& command, OrderedJson args, bool local) {
  std::optional<Result<OrderedJson>> reply;
  CallSource source{Caller{std::string(window), std::string(window)}, local,
                    local ? std::string() : std::string("http://127.0.0.1/")};
  core_.handle_call(source, command, std::move(args), [&reply](Result<OrderedJson> r) { reply = std::move(r); });
  // A command may answer inside handle_call() or from a queued closure, as the file dialogs do, so
  // the queue must run before the reply is checked.
  drain();
  if (!reply) return fail("no reply yet");
  return std::move(*reply);
}

void FakeShell::drain() {
  while (true) {
    std::function<void()> task;
    {
      // The lock covers only taking the task out. A task may itself call run_on_main(), which
      // locks the same non-recursive mutex and would deadlock if it were still held. Tasks added
      // this way run in the same drain, after those already waiting.
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

Status FakeShell::create_window(const app_config::WindowSettings& s) {
  // Both checks come before any change, so a refused creation leaves no record, start script or
  // log line.
  if (s.label.empty()) return fail("a window needs a label");
  if (windows_.contains(s.label)) return fail(fmt::format("a window labelled \"{}\" already exists", s.label));
  WindowState w;
  w.label = s.label;
  w.title = s.title;
  w.url = s.url;
  w.width = s.width;
  w.height = s.height;
  w.x = s.x.value_or(0);
  w.y = s.y.value_or(0);
  w.visible = s.visible;
  w.focused = s.focus;
  w.decorated = s.decorations;
  w.resizable = s.resizable;
  w.always_on_top = s.always_on_top;
  w.skip_taskbar = s.skip_taskbar;
  w.transparent = s.transparent;
  w.theme = s.theme.value_or("");
  w.min_width = s.min_width.value_or(0);
  w.min_height = s.min_height.value_or(0);
  if (s.initialization_script) start_scripts[s.label] = *s.initialization_script;
  windows_.emplace(s.label, w);
  calls.push_back("create_window " + s.label);
  return {};
}

// Shared path of the window setters. The log line is added only after the window was found and
// changed, so calls holds no entry for an unknown label.
Status FakeShell::with_window(std::string_view label, const std::function<void(WindowState&)>& change,
                              std::string call) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled \"{}\"", label));
  change(it->second);
  calls.push_back(std::move(call));
  return {};
}

// Closes without asking the close handler; user_closes() is the way that asks. An unknown label
// fails before the core's listeners are touched.
Status FakeShell::close_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled \"{}\"", label));
  core_.drop_listeners(label);
  windows_.erase(it);
  calls.push_back(fmt::format("close_window {}", label));
  return {};
}

// The labels come out in the map's sorted order, not in order of creation.
std::vector<std::string> FakeShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

// Returns a copy, so a state fetched earlier does not follow later changes.
Result<WindowState> FakeShell::window_state(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled \"{}\"", label));
  return it->second;
}

// The size is stored as given; the recorded minimum width and height are not applied.
Status FakeShell::set_window_size(std::string_view label, double width, double height) {
  return with_window(label, [&](WindowState& w) { w.width = width; w.height = height; },
                     fmt::format("set_window_size {} {}x{}", label, width, height));
}
Status FakeShell::set_window_position(std::string_view label, double x, double y) {
  return with_window(label, [&](WindowState& w) { w.x = x; w.y = y; },
                     fmt::format("set_window_position {} {},{}", label, x, y));
}
Status FakeShell::show_window(std::string_view label) {
  // Showing also ends a minimized state, whereas minimizing leaves visible as it was.
  return with_window(label, [](WindowState& w) { w.visible = true; w.minimized = false; }, fmt::format("show {}", label));
}
Status FakeShell::hide_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.visible = false; }, fmt::format("hide {}", label));
}
Status FakeShell::focus_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.focused = true; }, fmt::format("focus {}", label));
}
Status FakeShell::minimize_window(std::string_view label) {
  return with_window(label, [](WindowState& w) { w.minimized = true; }, fmt::format("minimize {}", label));
}
Status FakeShell::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [&](WindowState& w) { w.always_on_top = on; },
                     fmt::format("set_always_on_top {} {}", label, on));
}
Status FakeShell::set_skip_taskbar(std::string_view label, bool on) {
  return with_window(label, [&](WindowState& w) { w.skip_taskbar = on; },
                     fmt::format("set_skip_taskbar {} {}", label, on));
}
Status FakeShell::set_window_theme(std::string_view label, std::string_view theme) {
  return with_window(label, [&](WindowState& w) { w.theme = std::string(theme); },
                     fmt::format("set_window_theme {} {}", label, theme));
}
// No field keeps the colour; a test finds it only in the log line. The empty change still makes an
// unknown label fail.
Status FakeShell::set_window_background(std::string_view label, app_config::Rgba c) {
  return with_window(label, [](WindowState&) {},
                     fmt::format("set_window_background {} {},{},{},{}", label, c.r, c.g, c.b, c.a));
}
Status FakeShell::toggle_maximize(std::string_view label) {
  // A window that is not resizable keeps its state, yet the call succeeds and is logged.
  return with_window(label, [](WindowState& w) { if (w.resizable) w.maximized = !w.maximized; },
                     fmt::format("toggle_maximize {}", label));
}
Result<std::string> FakeShell::window_theme(std::string_view label) const {
  auto w = window_state(label);
  if (!w) return fail(w.error());
  // An empty theme means the window set none and follows desktop_theme.
  return w->theme.empty() ? desktop_theme : w->theme;
}
std::optional<MonitorInfo> FakeShell::primary_monitor() const {
  if (screens.empty()) return std::nullopt;
  return screens.front();
}
Result<std::optional<MonitorInfo>> FakeShell::window_monitor(std::string_view label) const {
  auto w = window_state(label);
  if (!w) return fail(w.error());
  // Only the window's top-left corner counts, and the far edges are exclusive: a screen at x 0
  // with width 1920 holds x 1919 but not 1920. A window outside all screens gives a successful
  // none, unlike an unknown label, which is an error.
  for (const auto& m : screens)
    if (w->x >= m.bounds.x && w->x < m.bounds.x + m.bounds.width && w->y >= m.bounds.y &&
        w->y < m.bounds.y + m.bounds.height)
      return std::optional<MonitorInfo>(m);
  return std::optional<MonitorInfo>();
}
Status FakeShell::start_dragging(std::string_view label) {
  return with_window(label, [](WindowState&) {}, fmt::format("start_dragging {}", label));
}
Status FakeShell::set_devtools_open(std::string_view label, bool open) {
  return with_window(label, [](WindowState&) {}, fmt::format("devtools {} {}", label, open));
}

// Does not block: it empties the queue and returns. The initial exit_code of -1 means quit() was
// not called and gives 0, while quit(3) gives 3.
int FakeShell::run() {
  drain();
  return exit_code < 0 ? 0 : exit_code;
}
// Only notes the code; tasks still in the queue run all the same.
void FakeShell::quit(int code) { exit_code = code; }
void FakeShell::run_on_main(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(task));
}

void FakeShell::set_app_command_handler(AppCommandHandler handler) { core_.set_app_command_handler(std::move(handler)); }
void FakeShell::set_page_event_handler(PageEventHandler handler) { core_.set_page_event_handler(std::move(handler)); }

void FakeShell::emit(std::string_view event, const OrderedJson& payload) { emit_to({}, event, payload); }
void FakeShell::emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) {
  // Adds one entry per listener, so two listeners in one window give two. Listeners of callers
  // without a window record are skipped, since page_call() accepts names that were never created.
  for (const Listener& l : core_.listeners_of(event, window))
    if (windows_.contains(l.window)) delivered.push_back({l.window, std::string(event), payload, l.handler});
}

Status FakeShell::set_tray(const TrayOptions& options, MenuHandler on_item) {
  tray = options;
  tray_handler = std::move(on_item);
  calls.push_back("set_tray");
  return {};
}
Status FakeShell::set_tray_tooltip(std::string_view tooltip) {
  if (!tray) return fail("no tray icon");
  tray->tooltip = std::string(tooltip);
  return {};
}
Status FakeShell::remove_tray() {
  tray.reset();
  tray_handler = nullptr;
  return {};
}
// The handler is dropped, so no item is ever chosen; only the number of items is logged.
Status FakeShell::popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler) {
  calls.push_back(fmt::format("popup_menu {} {}", window, items.size()));
  return {};
}
void FakeShell::open_file_dialog(const OpenDialogOptions& options, DialogResult done) {
  last_dialog = options;
  // The answer serves one dialog, open or save, whichever comes first, and is then cleared. With
  // none set, the dialog yields an empty list rather than a failure.
  auto answer = dialog_answer.value_or(std::vector<std::string>{});
  dialog_answer.reset();
  // The callback is queued, so it never runs before this method has returned to its caller.
  run_on_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}
void FakeShell::save_file_dialog(const SaveDialogOptions& options, DialogResult done) {
  last_save_dialog = options;
  auto answer = dialog_answer.value_or(std::vector<std::string>{});
  dialog_answer.reset();
  run_on_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}
Status FakeShell::open_url(std::string_view url) {
  opened.emplace_back(url);
  return {};
}
Status FakeShell::open_path(std::string_view path) {
  opened.emplace_back(path);
  return {};
}
Status FakeShell::reveal_items(const std::vector<std::string>& paths) {
  // The prefix tells revealed paths from those opened by open_url() and open_path() in the same
  // list.
  for (const auto& p : paths) opened.push_back("reveal " + p);
  return {};
}
Status FakeShell::set_autostart(bool enabled) {
  autostart = enabled;
  return {};
}
Result<bool> FakeShell::autostart_enabled() const { return autostart; }

void FakeShell::set_close_requested_handler(std::function<bool(const std::string&)> handler) {
  close_handler_ = std::move(handler);
}
Status FakeShell::register_deep_link_schemes(const std::vector<std::string>& schemes) {
  deep_link_schemes = schemes;
  return {};
}
void FakeShell::user_closes(std::string_view label) {
  // A handler that returns false keeps the window open; without a handler it closes at once. The
  // handler is asked even for an unknown label, whose failed close is then ignored.
  if (close_handler_ && !close_handler_(std::string(label))) return;
  (void)close_window(label);
}

}  // namespace quillmoth::platform
