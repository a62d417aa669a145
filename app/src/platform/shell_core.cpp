/*
 * Answers the calls that pages make to the program. handle_call first has the access rules decide,
 * then hands a plain command to the application's handler and a "plugin:<facility>|<command>" one
 * to run_builtin, which finds the facility's handler in a table. Those handlers check the JSON
 * arguments, drive the Shell and give back a JSON value or an error, which handle_call sends
 * through the call's responder; a handler that answers later takes the responder over. Event
 * subscriptions are the state kept between calls, in listeners_ under mutex_.
 */
#include "platform/shell_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/util/json_types.h"
#include "platform/base_directories.h"
#include "base/util/log.h"

namespace quillmoth::platform {
namespace {

constexpr std::string_view kLog = "shell";

// "plugin:window|set_size" gives "window". The key must start with "plugin:", which handle_call
// has checked; without a bar the whole rest is the facility.
std::string facility_of(std::string_view key) {
  key.remove_prefix(std::string_view("plugin:").size());
  return std::string(key.substr(0, key.find('|')));
}

// "plugin:window|set_size" gives "set_size"; a key without a bar gives an empty command.
std::string command_of(std::string_view key) {
  auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string() : std::string(key.substr(bar + 1));
}

// The presence check must come before args[key], because indexing a const object with a missing
// key is undefined. A null value counts as present and fails as the wrong type. The other argument
// readers follow the same order.
Result<std::string> text_arg(const OrderedJson& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(fmt::format("missing argument `{}`", key));
  if (!args[key].is_string()) return fail(fmt::format("argument `{}` must be a string", key));
  return args[key].get<std::string>();
}

// Whole numbers are accepted too and come back as a double.
Result<double> number_arg(const OrderedJson& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(fmt::format("missing argument `{}`", key));
  if (!args[key].is_number()) return fail(fmt::format("argument `{}` must be a number", key));
  return args[key].get<double>();
}

Result<bool> bool_arg(const OrderedJson& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(fmt::format("missing argument `{}`", key));
  if (!args[key].is_boolean()) return fail(fmt::format("argument `{}` must be a boolean", key));
  return args[key].get<bool>();
}

// One element that is not a string refuses the whole list. An empty list passes, so a caller that
// needs an element checks for that itself.
Result<std::vector<std::string>> text_list_arg(const OrderedJson& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(fmt::format("missing argument `{}`", key));
  if (!args[key].is_array()) return fail(fmt::format("argument `{}` must be a list of strings", key));
  std::vector<std::string> out;
  for (const auto& v : args[key]) {
    if (!v.is_string()) return fail(fmt::format("argument `{}` must be a list of strings", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The window a window command acts on: always the caller's own. A "label" naming another
// window is refused, so a window's grants never reach past it (a sign-in page cannot
// resize or close the panel).
Result<std::string> target_window(const OrderedJson& args, const Caller& caller) {
  // A missing or null label means the caller's window; a label of another type is an error rather
  // than being ignored.
  if (args.is_object() && args.contains("label") && !args["label"].is_null()) {
    auto label = text_arg(args, "label");
    if (!label) return fail(label.error());
    if (*label != caller.window) return fail("a page may only act on its own window");
  }
  return caller.window;
}

// A shell action has no value to give, so success reaches the page as null.
Result<OrderedJson> status_reply(const Status& s) {
  if (!s) return fail(s.error());
  return OrderedJson(nullptr);
}

// Window labels are lower-case words joined by hyphens.
bool valid_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    // Looking at label[i - 1] is in range because a leading hyphen was refused above.
    // "voice-panel" passes; "a--b" fails at its second hyphen, and digits and capitals fail as
    // well.
    if (c == '-' ? label[i - 1] == '-' : !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

}  // namespace

// Tells whether a URL is a relative path to a page of the program. The query and fragment are cut
// off first, so "index.html?window=main" is judged as "index.html" and a colon in the query does
// no harm. A leading slash also covers "//host", and a colon covers schemes and drive letters. Two
// dots in a row are refused anywhere in the path, even inside a file name.
bool is_own_page_path(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.empty() || path.starts_with("/") || path.find("..") != std::string_view::npos) return false;
  if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  return true;
}

namespace {

// A monitor as the front end's window facility reads it: physical size and position, the
// work area, the scale factor, and its name (null when it has none).
OrderedJson monitor_json(const MonitorInfo& m) {
  auto rect = [](const PhysicalRect& r) {
    return OrderedJson{{"position", {{"x", r.x}, {"y", r.y}}}, {"size", {{"width", r.width}, {"height", r.height}}}};
  };
  // The bounds are split into "size" and "position" at the top level, while the work area keeps
  // both nested under "workArea".
  OrderedJson b = rect(m.bounds);
  return OrderedJson{{"name", m.name.empty() ? OrderedJson(nullptr) : OrderedJson(m.name)},
                     {"size", b["size"]},
                     {"position", b["position"]},
                     {"workArea", rect(m.work_area)},
                     {"scaleFactor", m.scale}};
}

OrderedJson optional_monitor_json(const std::optional<MonitorInfo>& m) { return m ? monitor_json(*m) : OrderedJson(nullptr); }

// A relative path below a base folder: no root, no "..", no drive.
bool safe_relative_path(std::string_view p) {
  // The path is judged by its parts without touching the disk: "a/../b" is refused although it
  // would end up inside, while "a..b" is an ordinary name. An empty path passes and stands for the
  // base folder itself.
  std::filesystem::path path(p);
  if (path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

// Path helpers for pages. They work on the text of the path and do not ask whether the file
// exists; "resolve" also needs the current directory, and "resolve_directory" a base folder.
Result<OrderedJson> path_call(const std::string& cmd, const OrderedJson& args, std::string_view identifier) {
  namespace fs = std::filesystem;
  if (cmd == "resolve_directory") {
    if (!args.is_object() || !args.contains("directory")) return fail("missing argument `directory`");
    if (!args["directory"].is_number_integer()) return fail("argument `directory` must be a whole number");
    const auto which = args["directory"].get<std::int64_t>();
    // The range is checked on the 64-bit value, before the cast to int could change it.
    if (which < kFirstBaseDirectory || which > kLastBaseDirectory) return fail(fmt::format("unknown directory {}", which));
    auto base = base_directory(static_cast<int>(which), identifier);
    if (!base) return fail("unknown path");
    if (args.contains("path") && !args["path"].is_null()) {
      auto sub = text_arg(args, "path");
      if (!sub) return fail(sub.error());
      if (!safe_relative_path(*sub)) return fail("the path must stay inside the directory");
      // Appending an empty path would add a trailing separator, so it is left out.
      if (!sub->empty()) *base /= *sub;
    }
    return OrderedJson(base->lexically_normal().string());
  }
  if (cmd == "basename") {
    auto p = text_arg(args, "path");
    if (!p) return fail(p.error());
    std::string base = fs::path(*p).filename().string();
    // A path that ends in a separator has an empty file name: for "/a/b/" the parent is "/a/b",
    // whose name "b" is the answer. The root still gives an empty text.
    if (base.empty()) base = fs::path(*p).parent_path().filename().string();
    if (args.contains("ext") && args["ext"].is_string()) {
      std::string ext = args["ext"].get<std::string>();
      // The suffix is cut only when something remains: "notes.txt" with ".txt" gives "notes", but
      // a file named just ".txt" keeps its name. The suffix is compared as given, dot included.
      if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    }
    return OrderedJson(base);
  }
  if (cmd == "dirname") {
    auto p = text_arg(args, "path");
    if (!p) return fail(p.error());
    return OrderedJson(fs::path(*p).parent_path().string());
  }
  if (cmd == "extname") {
    auto p = text_arg(args, "path");
    if (!p) return fail(p.error());
    std::string ext = fs::path(*p).extension().string();
    // A name such as ".profile" counts as having no extension. For "a.tar.gz" only the last part
    // is taken, and the dot is dropped below, giving "gz".
    if (ext.empty()) return fail("the path has no extension");
    return OrderedJson(ext.substr(1));
  }
  if (cmd == "is_absolute") {
    auto p = text_arg(args, "path");
    if (!p) return fail(p.error());
    return OrderedJson(fs::path(*p).is_absolute());
  }
  if (cmd == "normalize") {
    auto p = text_arg(args, "path");
    if (!p) return fail(p.error());
    return OrderedJson(fs::path(*p).lexically_normal().string());
  }
  if (cmd == "join" || cmd == "resolve") {
    auto parts = text_list_arg(args, "paths");
    if (!parts) return fail(parts.error());
    // "resolve" starts from the current directory and "join" from nothing, so the parts "a", "..",
    // "b" give "b" for join and the current directory followed by "b" for resolve.
    fs::path out = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const auto& p : *parts) out /= p;
    return OrderedJson(out.lexically_normal().string());
  }
  return fail(not_supported_text("plugin:path|" + cmd));
}

OrderedJson labels_json(const std::vector<std::string>& labels) {
  OrderedJson a = OrderedJson::array();
  for (const auto& l : labels) a.push_back(l);
  return a;
}

}  // namespace

// One wording for each refusal of an unknown command. The callers here pass the full key, so the
// page sees the name it called.
std::string not_supported_text(std::string_view command) {
  return fmt::format("{} is not supported on this platform", command);
}

// The shell is used through the reference given here, so it must outlive this object.
ShellCore::ShellCore(const app_config::ApplicationDescription& description, Shell& shell)
    : description_(description), shell_(shell) {}

// Until this is set, each call without the "plugin:" prefix is answered as an unknown command. The
// setters do not take mutex_, so they belong before the first call.
void ShellCore::set_app_command_handler(AppCommandHandler handler) { app_handler_ = std::move(handler); }
// Optional: without it, events from pages still reach the other pages through the shell.
void ShellCore::set_page_event_handler(PageEventHandler handler) { page_event_handler_ = std::move(handler); }

// Answers one call from a page. The access decision covers the full command name together with the
// window, the webview and the origin, so the handlers further on do not check the grant again;
// they add only limits that depend on the arguments, such as the opener's scope.
void ShellCore::handle_call(const CallSource& source, const std::string& command, OrderedJson args, Responder respond) {
  app_config::Origin origin =
      source.local ? app_config::Origin::local_page() : app_config::Origin::remote(source.page_url);
  auto decision = app_config::decide(description_.access, command, source.caller.window, source.caller.webview, origin);
  if (!decision) {
    log::warn(kLog, "call refused",
              {{"command", command}, {"window", source.caller.window}, {"page", source.page_url}});
    respond(fail(decision.error()));
    return;
  }
  // Nothing thrown below may reach the engine's callback: it becomes the call's error.
  Responder keep = respond;
  // respond may be moved away inside the block, so the catch answers through the copy in keep.
  try {
    if (!command.starts_with("plugin:")) {
      if (!app_handler_) {
        respond(fail(ErrorKind::unknown_command, fmt::format("command {} not found", command)));
        return;
      }
      // The handler gets the arguments and the responder as its own, so it may answer after this
      // function has returned.
      app_handler_(command, std::move(args), source.caller, std::move(respond));
      return;
    }
    bool answered = false;
    Result<OrderedJson> r = run_builtin(command, args, source.caller, respond, answered);
    // When answered is set, a handler has moved respond away and will use it later; r is then a
    // placeholder and is dropped.
    if (!answered) respond(std::move(r));
  } catch (const std::exception& e) {
    log::error(kLog, "command failed unexpectedly", {{"command", command}, {"error", e.what()}});
    keep(fail(fmt::format("command {} failed: {}", command, e.what())));
  }
}

// Subscribing, unsubscribing and sending of events by pages. Once text_arg has succeeded, args is
// known to be an object, so the lookups below need no check of their own.
Result<OrderedJson> ShellCore::event_call(const std::string& cmd, const OrderedJson& args, const Caller& caller) {
  auto event = text_arg(args, "event");
  if (!event) return fail(event.error());
  if (event->empty()) return fail("argument `event` must not be empty");
  if (cmd == "listen" || cmd == "unlisten") {
    // A negative number is refused because the conversion to an unsigned id below would turn it
    // into a huge one.
    if (!args.contains("handler") || !args["handler"].is_number_integer() || args["handler"].get<std::int64_t>() < 0)
      return fail("argument `handler` must be a whole number");
    std::uint64_t id = args["handler"].get<std::uint64_t>();
    std::lock_guard lock(mutex_);
    auto& list = listeners_[*event];
    // Both commands first remove the same webview's entry with this id. Listening twice with one
    // id therefore keeps a single entry, and unlistening one that is not there changes nothing.
    std::erase_if(list, [&](const Listener& l) { return l.webview == caller.webview && l.handler == id; });
    if (cmd == "listen") list.push_back(Listener{caller.window, caller.webview, id});
    return OrderedJson(id);
  }
  // The lock was confined to the branch above, so a shell that calls listeners_of while it
  // delivers the event does not wait on a mutex held here.
  OrderedJson payload = args.contains("payload") ? args["payload"] : OrderedJson(nullptr);
  if (cmd == "emit") {
    shell_.emit(*event, payload);
  } else {  // emit_to
    auto target = text_arg(args, "target");
    if (!target) return fail(target.error());
    shell_.emit_to(*target, *event, payload);
  }
  // The program itself hears of the event after the shell has been told to deliver it, for emit
  // and emit_to alike, and learns which page sent it.
  if (page_event_handler_) page_event_handler_(*event, payload, caller);
  return OrderedJson(nullptr);
}

// Gives a copy, so the caller can walk it without the lock while pages go on subscribing. An empty
// window name means the listeners of all windows.
std::vector<Listener> ShellCore::listeners_of(std::string_view event, std::string_view window) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> out;
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return out;
  for (const Listener& l : it->second)
    if (window.empty() || l.window == window) out.push_back(l);
  return out;
}

// Removes the webview's entries under each event, so nothing is sent to handler ids of a page that
// is gone. The event names stay in the map with shorter or empty lists.
void ShellCore::drop_listeners(std::string_view webview) {
  std::lock_guard lock(mutex_);
  for (auto& [event, list] : listeners_) std::erase_if(list, [&](const Listener& l) { return l.webview == webview; });
}

namespace {

// One call of a built-in facility ("plugin:<facility>|<command>") as its handler sees it.
// A handler that answers later takes `respond` and sets `answered`.
struct BuiltinCall {
  // The members are references to run_builtin's parameters and locals and to the core, so the
  // struct is good only while the handler runs. A handler that answers later must move respond out
  // and copy what else it needs.
  ShellCore& core;
  const std::string& key;
  const std::string& command;
  const OrderedJson& args;
  const Caller& caller;
  Shell& shell;
  const app_config::ApplicationDescription& description;
  Responder& respond;
  bool& answered;
};

// The program's name, version and identifier; application events never arrive.
Result<OrderedJson> app_builtin(BuiltinCall& c) {
  if (c.command == "name") return OrderedJson(c.description.package.name);
  if (c.command == "version") return OrderedJson(c.description.version);
  if (c.command == "identifier") return OrderedJson(c.description.identifier);
  // The program's own version stands in for the toolkit's.
  if (c.command == "toolkit_version") return OrderedJson(c.description.version);
  if (c.command == "bundle_type") return OrderedJson(nullptr);
  if (c.command == "supports_multiple_windows") return OrderedJson(true);
  // Application events (a mobile back button and the like) never happen on a desktop:
  // a page may subscribe and unsubscribe, and nothing arrives.
  if (c.command == "register_listener" || c.command == "remove_listener") {
    // The event name is still required, so a malformed subscription fails although nothing would
    // ever be sent.
    auto event = text_arg(c.args, "event");
    if (!event) return fail(event.error());
    return OrderedJson(nullptr);
  }
  return fail(not_supported_text(c.key));
}

// The caller's own window (or the one named): show, hide, size, position, flags, state
// and the monitors.
Result<OrderedJson> window_builtin(BuiltinCall& c) {
  // Resolved before the command is looked at, so a label naming another window is refused for each
  // window command, even those that do not use it, such as "get_all_windows".
  auto label = target_window(c.args, c.caller);
  if (!label) return fail(label.error());
  if (c.command == "get_all_windows") return labels_json(c.shell.window_labels());
  if (c.command == "close") return status_reply(c.shell.close_window(*label));
  if (c.command == "hide") return status_reply(c.shell.hide_window(*label));
  if (c.command == "show") return status_reply(c.shell.show_window(*label));
  if (c.command == "set_focus") return status_reply(c.shell.focus_window(*label));
  if (c.command == "minimize") return status_reply(c.shell.minimize_window(*label));
  if (c.command == "start_dragging") return status_reply(c.shell.start_dragging(*label));
  if (c.command == "set_shadow") return OrderedJson(nullptr);  // the window manager draws shadows
  if (c.command == "set_size" || c.command == "set_position") {
    // The two commands differ only in the names of their numbers: width and height, or x and y.
    // Both must be valid before the shell is called.
    auto a = number_arg(c.args, c.command == "set_size" ? "width" : "x");
    if (!a) return fail(a.error());
    auto b = number_arg(c.args, c.command == "set_size" ? "height" : "y");
    if (!b) return fail(b.error());
    return status_reply(c.command == "set_size" ? c.shell.set_window_size(*label, *a, *b)
                                                : c.shell.set_window_position(*label, *a, *b));
  }
  if (c.command == "set_always_on_top" || c.command == "set_skip_taskbar") {
    auto on = bool_arg(c.args, "value");
    if (!on) return fail(on.error());
    return status_reply(c.command == "set_always_on_top" ? c.shell.set_always_on_top(*label, *on)
                                                         : c.shell.set_skip_taskbar(*label, *on));
  }
  if (c.command == "available_monitors") {
    OrderedJson a = OrderedJson::array();
    for (const auto& m : c.shell.monitors()) a.push_back(monitor_json(m));
    return a;
  }
  if (c.command == "primary_monitor") return optional_monitor_json(c.shell.primary_monitor());
  if (c.command == "current_monitor") {
    auto m = c.shell.window_monitor(*label);
    // A failed lookup is an error, while a window that is on no monitor is a valid answer and
    // becomes null.
    if (!m) return fail(m.error());
    return optional_monitor_json(*m);
  }
  if (c.command == "monitor_from_point") {
    auto x = number_arg(c.args, "x");
    if (!x) return fail(x.error());
    auto y = number_arg(c.args, "y");
    if (!y) return fail(y.error());
    for (const auto& m : c.shell.monitors()) {
      const auto& b = m.bounds;
      // The left and top edges belong to the monitor, the right and bottom ones do not. With one
      // monitor at x 0, 1920 wide, and the next starting at 1920, the point x = 1920 is on the
      // second alone.
      if (*x >= b.x && *x < b.x + b.width && *y >= b.y && *y < b.y + b.height) return monitor_json(m);
    }
    // A point in a gap between monitors, or beyond them, gives null rather than an error.
    return OrderedJson(nullptr);
  }
  if (c.command == "cursor_position") {
    auto p = c.shell.cursor_position();
    if (!p) return fail(p.error());
    return OrderedJson{{"x", static_cast<double>(p->x)}, {"y", static_cast<double>(p->y)}};
  }
  if (c.command == "theme") {
    auto theme = c.shell.window_theme(*label);
    if (!theme) return fail(theme.error());
    return OrderedJson(*theme);
  }
  if (c.command == "internal_toggle_maximize") return status_reply(c.shell.toggle_maximize(*label));
  // The queries below read from this one snapshot. It is taken before the command name is known to
  // be valid, so a window that cannot be read gives its own error even for an unknown command.
  auto state = c.shell.window_state(*label);
  if (!state) return fail(state.error());
  // The state holds one size and one position, so the inner and outer questions get the same
  // answer.
  if (c.command == "inner_size" || c.command == "outer_size")
    return OrderedJson{{"width", state->width}, {"height", state->height}};
  if (c.command == "inner_position" || c.command == "outer_position") return OrderedJson{{"x", state->x}, {"y", state->y}};
  if (c.command == "scale_factor") return OrderedJson(state->scale_factor);
  if (c.command == "title") return OrderedJson(state->title);
  if (c.command == "is_visible") return OrderedJson(state->visible);
  if (c.command == "is_focused") return OrderedJson(state->focused);
  if (c.command == "is_decorated") return OrderedJson(state->decorated);
  if (c.command == "is_resizable") return OrderedJson(state->resizable);
  if (c.command == "is_always_on_top") return OrderedJson(state->always_on_top);
  if (c.command == "is_minimized") return OrderedJson(state->minimized);
  if (c.command == "is_maximized") return OrderedJson(state->maximized);
  // These flags are not part of the window state and have fixed answers.
  if (c.command == "is_fullscreen") return OrderedJson(false);
  if (c.command == "is_closable" || c.command == "is_minimizable" || c.command == "is_maximizable" ||
      c.command == "is_enabled")
    return OrderedJson(true);
  return fail(not_supported_text(c.key));
}

// The pages' views: their list, size and position, developer tools, and new windows of
// the application's own pages.
Result<OrderedJson> webview_builtin(BuiltinCall& c) {
  if (c.command == "get_all_webviews") {
    OrderedJson a = OrderedJson::array();
    // A window and its view share one label, so each window is listed as one view.
    for (const auto& l : c.shell.window_labels()) a.push_back(OrderedJson{{"label", l}, {"windowLabel", l}});
    return a;
  }
  if (c.command == "webview_size" || c.command == "webview_position") {
    auto label = target_window(c.args, c.caller);
    if (!label) return fail(label.error());
    auto state = c.shell.window_state(*label);
    if (!state) return fail(state.error());
    // The view starts at its window's origin. The state is read first all the same, so that a
    // window that cannot be read gives an error here too.
    if (c.command == "webview_position") return OrderedJson{{"x", 0}, {"y", 0}};
    return OrderedJson{{"width", state->width}, {"height", state->height}};
  }
  if (c.command == "internal_toggle_devtools") {
  #ifdef NDEBUG
    // Builds with NDEBUG refuse the developer tools; other builds reach them through the branch
    // below, for the caller's own window.
    return fail(not_supported_text(c.key));
  #else
    return status_reply(c.shell.set_devtools_open(c.caller.window, true));
  #endif
  }
  if (c.command == "create_webview_window") {
    // Here the label names the window to be made, so it is not compared with the caller's.
    auto label = text_arg(c.args, "label");
    if (!label) return fail(label.error());
    // The label goes unescaped into the default URL below, and a name of letters and hyphens needs
    // no escaping: "notes" gives "index.html?window=notes".
    if (!valid_label(*label)) return fail(fmt::format("invalid window label \"{}\"", *label));
    app_config::WindowSettings w;
    w.label = *label;
    w.url = c.args.contains("url") && c.args["url"].is_string() ? c.args["url"].get<std::string>()
                                                                : "index.html?window=" + *label;
    // Checked after the default has been filled in, so whichever URL will be used has passed the
    // test.
    if (!is_own_page_path(w.url)) return fail("a window may only show the application's own pages");
    w.title = c.args.contains("title") && c.args["title"].is_string() ? c.args["title"].get<std::string>()
                                                                      : c.description.product_name;
    // From here on an option that is missing or of the wrong type is passed over, and the value
    // WindowSettings starts with stays.
    if (c.args.contains("width") && c.args["width"].is_number()) w.width = c.args["width"].get<double>();
    if (c.args.contains("height") && c.args["height"].is_number()) w.height = c.args["height"].get<double>();
    if (c.args.contains("x") && c.args["x"].is_number()) w.x = c.args["x"].get<double>();
    if (c.args.contains("y") && c.args["y"].is_number()) w.y = c.args["y"].get<double>();
    // Writes to the setting only when the page gave a real boolean; a 0, a 1 or a text leaves it
    // alone.
    auto flag = [&](const char* k, bool& dst) {
      if (c.args.contains(k) && c.args[k].is_boolean()) dst = c.args[k].get<bool>();
    };
    flag("decorations", w.decorations);
    flag("transparent", w.transparent);
    flag("alwaysOnTop", w.always_on_top);
    flag("skipTaskbar", w.skip_taskbar);
    flag("resizable", w.resizable);
    flag("visible", w.visible);
    flag("focus", w.focus);
    flag("center", w.center);
    return status_reply(c.shell.create_window(w));
  }
  return fail(not_supported_text(c.key));
}

// URLs within the opener scope, and files shown in their folder.
Result<OrderedJson> opener_builtin(BuiltinCall& c) {
  if (c.command == "open_url") {
    auto url = text_arg(c.args, "url");
    if (!url) return fail(url.error());
    // Naming a program to open the URL with is passed to the scope check, since it can change the
    // decision; a null "with" counts as none.
    bool names_program = c.args.contains("with") && !c.args["with"].is_null();
    auto scope = c.description.access.facility_scopes.find("opener");
    // Without an "opener" scope in the description no URL can be opened: the grant of the command
    // alone is not enough.
    if (scope == c.description.access.facility_scopes.end() ||
        !app_config::url_in_scope(scope->second, *url, names_program))
      return fail(fmt::format("Not allowed to open url {}", *url));
    return status_reply(c.shell.open_url(*url));
  }
  if (c.command == "reveal_item_in_dir") {
    auto paths = text_list_arg(c.args, "paths");
    if (!paths) return fail(paths.error());
    if (paths->empty()) return fail("argument `paths` must not be empty");
    // The whole list is checked before the shell is called, so one relative path means nothing is
    // shown.
    for (const auto& p : *paths)
      if (!std::filesystem::path(p).is_absolute()) return fail(fmt::format("path \"{}\" is not absolute", p));
    return status_reply(c.shell.reveal_items(*paths));
  }
  return fail(not_supported_text(c.key));
}

// Starting with the session.
Result<OrderedJson> autostart_builtin(BuiltinCall& c) {
  // One shell call serves both commands, with the name deciding between on and off.
  if (c.command == "enable" || c.command == "disable")
    return status_reply(c.shell.set_autostart(c.command == "enable"));
  if (c.command == "is_enabled") {
    auto on = c.shell.autostart_enabled();
    if (!on) return fail(on.error());
    return OrderedJson(*on);
  }
  return fail(not_supported_text(c.key));
}

// The file dialog; it answers when the user has chosen, not before.
Result<OrderedJson> dialog_builtin(BuiltinCall& c) {
  if (c.command != "open") return fail(not_supported_text(c.key));
  // Each option may be left out. One of the wrong type is ignored like a missing one and the
  // default stays, so a malformed option does not keep the dialog from opening.
  OpenDialogOptions o;
  if (c.args.contains("title") && c.args["title"].is_string()) o.title = c.args["title"].get<std::string>();
  if (c.args.contains("directory") && c.args["directory"].is_boolean()) o.directory = c.args["directory"].get<bool>();
  if (c.args.contains("multiple") && c.args["multiple"].is_boolean()) o.multiple = c.args["multiple"].get<bool>();
  if (c.args.contains("defaultPath") && c.args["defaultPath"].is_string())
    o.default_path = c.args["defaultPath"].get<std::string>();
  if (c.args.contains("filters") && c.args["filters"].is_array()) {
    for (const auto& f : c.args["filters"]) {
      // An entry that is not an object is skipped. One without a name or extensions is still
      // added, with those fields empty.
      if (!f.is_object()) continue;
      FileFilter ff;
      if (f.contains("name") && f["name"].is_string()) ff.name = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
      o.filters.push_back(std::move(ff));
    }
  }
  // The dialog belongs to the window that asked, and the page cannot name another.
  o.parent_window = c.caller.window;
  // Copied out because the callback may run after o is gone.
  const bool multiple = o.multiple;
  // Must be set once respond is moved into the callback below; otherwise handle_call would try to
  // answer through the emptied responder.
  c.answered = true;
  c.shell.open_file_dialog(o, [respond = std::move(c.respond), multiple](Result<std::vector<std::string>> r) {
    // The shape of the answer follows the request: an error as it is, null when nothing was
    // chosen, one path as a text, and with "multiple" a list even when it holds a single path.
    if (!r) return respond(fail(r.error()));
    if (r->empty()) return respond(OrderedJson(nullptr));
    if (!multiple) return respond(OrderedJson(r->front()));
    respond(labels_json(*r));
  });
  // Not sent to the page, because answered is set.
  return OrderedJson(nullptr);
}

// Fits path_call to the table's handler signature; it needs the identifier but neither the shell
// nor the caller.
Result<OrderedJson> path_builtin(BuiltinCall& c) { return path_call(c.command, c.args, c.description.identifier); }

}  // namespace

// Finds the facility by name and runs its handler. The returned value is the reply unless the
// handler set answered, in which case the reply comes later through the responder it took.
Result<OrderedJson> ShellCore::run_builtin(const std::string& key, const OrderedJson& args, const Caller& caller,
                                           Responder& respond, bool& answered) {
  struct Facility {
    std::string_view name;
    // A plain function pointer, so the table can be constexpr. event_call is a member function,
    // and a lambda without captures wraps it to fit.
    Result<OrderedJson> (*handler)(BuiltinCall&);
  };
  // One handler per facility: a new facility is its handler and one line here.
  static constexpr Facility kFacilities[] = {
      {"event", [](BuiltinCall& c) { return c.core.event_call(c.command, c.args, c.caller); }},
      {"app", app_builtin},
      {"window", window_builtin},
      {"webview", webview_builtin},
      {"path", path_builtin},
      {"opener", opener_builtin},
      {"autostart", autostart_builtin},
      {"dialog", dialog_builtin},
  };
  // The command is kept in a named local because BuiltinCall holds a reference to it for as long
  // as the handler runs.
  const std::string facility = facility_of(key);
  const std::string cmd = command_of(key);
  for (const Facility& f : kFacilities) {
    // The name must match exactly; an unknown facility falls through to the reply after the loop.
    if (f.name != facility) continue;
    BuiltinCall call{*this, key, cmd, args, caller, shell_, description_, respond, answered};
    return f.handler(call);
  }
  // Granted but without a realisation here (menus and tray from pages, images, resources):
  // a clear answer rather than a crash.
  return fail(not_supported_text(key));
}

}  // namespace quillmoth::platform
