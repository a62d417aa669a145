/*
 * Binds command names to the functions that move the panel, open tasks and windows, save files and
 * read the widgets' figures. Most handlers only convert arguments, call one function and turn its
 * Result into JSON or a failure; a null answer is a success with nothing to report. The handlers
 * keep raw pointers to the SurfaceServices and its SurfaceContext, so both must outlive the
 * registry's use of them. The task-opening commands build a fresh set of callbacks from the app
 * and the services on each call.
 */
#include "desktop/windows/surface_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/util/json_types.h"
#include "base/util/log.h"
#include "seams/app_handle.h"
#include "tasks/task_broadcast.h"
#include "desktop/openers/browsers.h"
#include "desktop/openers/bundle_files.h"
#include "desktop/openers/program_start.h"
#include "desktop/openers/task_opener.h"
#include "desktop/openers/share_image.h"
#include "seams/app_folder.h"
#include "platform/downloads_dir.h"
#include "platform/system_integration.h"
#include "tasks/task_reads.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/pin_guard.h"
#include "desktop/windows/placement_watch.h"
#include "desktop/widgets/widgets.h"
#include "ipc/command_table.h"
#include "desktop/tray/tray_actions.h"
#include "desktop/openers/agent_windows.h"
#include "desktop/windows/surface_context.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace quillmoth::windows {

using args::App;
using args::Optional;
using args::Required;
using args::Window;

namespace {

// Half a point is no point: x = 10 without y gives nullopt, just as if neither had been sent.
std::optional<Point> point_of(const std::optional<double>& x, const std::optional<double>& y) {
  if (x && y) return Point{*x, *y};
  return std::nullopt;
}

// Reads the value without checking it, so a caller must have returned the failure before coming
// here.
OrderedJson dock_json(const Result<DockChange>& r) { return dock_change_json(*r); }

// "[native] <command> <layout> -> ok" or the failure, after the window operation. Every
// hover and click changes the layout, so the line is a diagnostic: it goes to the log (a
// failure as a warning) and to standard error only while the log filter lets this
// target's debug lines through (QUILLMOTH_LOG=debug, or windows::surface=debug).
void native_line(std::string_view command, const std::string& layout, const Status& st) {
  constexpr std::string_view kTarget = "windows::surface";
  const std::string outcome = st ? "ok" : st.error().text();
  // A string_view need not end in a null character, which %s relies on, so the command is copied
  // into a std::string that lives until the call ends.
  if (log::enabled(log::Level::debug, kTarget))
    std::fprintf(stderr, "[native] %s %s -> %s\n", std::string(command).c_str(), layout.c_str(), outcome.c_str());
  if (st) log::debug(kTarget, "panel layout", {{"command", std::string(command)}, {"layout", layout}});
  else log::warn(kTarget, "panel layout failed", {{"command", std::string(command)}, {"layout", layout}, {"error", outcome}});
}


}  // namespace

OrderedJson picked_bundle_json(const openers::PickedFile& picked) {
  return OrderedJson{{"path", picked.path}, {"name", picked.name}, {"text", picked.text}};
}

// An empty edge_placement_unavailable means the panel can sit at the edge: atEdge is then true and
// reason null. The notes array is present even when it is empty.
OrderedJson panel_placement_json(const SurfaceContext& ctx) {
  OrderedJson o = OrderedJson::object();
  o["atEdge"] = ctx.edge_placement_unavailable.empty();
  o["reason"] = ctx.edge_placement_unavailable.empty() ? OrderedJson(nullptr) : OrderedJson(ctx.edge_placement_unavailable);
  OrderedJson notes = OrderedJson::array();
  // With no tray_host_present hook set, nothing is known about the tray and no note is added; the
  // note needs a hook that answers false.
  if (ctx.tray_host_present && !ctx.tray_host_present()) notes.push_back(std::string(kNoTrayNote));
  if (auto moved = desktop_placement_note(ctx); !moved.empty()) notes.push_back(std::move(moved));
  o["notes"] = std::move(notes);
  return o;
}

// Gathers what the openers need into callbacks. Those that depend on the store or the system
// integration stay empty when the app has none. The launcher and the event sink are held by raw
// pointer, so the result must not outlive the app or the services.
openers::OpenerServices make_opener_services(AppHandle& app, SurfaceServices& services) {
  openers::OpenerServices o;
  auto store = app.store();
  if (store) {
    o.get_task = [store](const std::string& id) {
      return store->with_reader([&](TaskStore& s) { return get_task(s, id); });
    };
    // Marking changes the task, so it goes through with_store rather than with_reader. Its result
    // is dropped, so opening a task does not depend on the mark.
    o.mark_read = [store](const std::string& id) {
      store->with_store([&](TaskStore& s) { (void)mark_task_read(s, id); });
    };
    o.recent_tasks = [store] { return store->with_reader([](TaskStore& s) { return load_recent_tasks(s); }); };
  }
  if (store) o.broadcast_tasks = [store, events = &app.events()] { broadcast_task_list(store.get(), *events); };
  if (platform::SystemIntegration* system = app.shell().system)
    o.open_default = [system](std::string_view link) { return system->open_url(link); };
  auto settings = app.settings();
  platform::ProcessLauncher* launcher = services.launcher;
  // open_default is copied into this callback here, so it has to be filled in above; setting it
  // later would not reach open_web. It is an empty function when there is no system integration.
  // The launcher is dereferenced when the callback runs and must be set by then.
  o.open_web = [settings, launcher, open = o.open_default](std::string_view url) {
    return openers::open_url_in_chosen_browser(settings.get(), url, *launcher, open);
  };
  o.spawn = [launcher](const std::string& name, const std::vector<std::string>& a) {
    return openers::spawn_program(*launcher, name, a);
  };
  o.start_in_terminal = [launcher](const std::string& tool, const std::vector<std::string>& a) {
    return openers::start_in_terminal(*launcher, tool, a);
  };
  o.windows = services.agent_windows;
  o.codex_window_shows_thread = services.codex_window_shows_thread;
  o.marvis_deep_link = services.marvis_deep_link;
  return o;
}

namespace {

// Placing, docking, pinning and resizing the panel, and opening the other windows.
void register_panel_commands(CommandRegistry& r, SurfaceContext* ctx) {
  // The descriptors after a handler follow the order of its parameters: App{} for the AppHandle,
  // then one for each argument, with the name it is sent under.
  r.add("move_panel", [ctx](AppHandle&, double x, double y) { return move_main_window(*ctx, x, y); }, App{},
        Required<double>{"x"}, Required<double>{"y"});
  // The width and height only choose a layout and are not passed on, so the panel gets the frame
  // of that layout rather than this exact size.
  r.add("resize_panel", [ctx](AppHandle&, double w, double h) {
    return place_main_window_for_mode(*ctx, layout_for_panel_size(w, h), std::nullopt, std::nullopt);
  }, App{}, Required<double>{"width"}, Required<double>{"height"});
  r.add("place_main_window", [ctx](AppHandle&) {
    return place_main_window_for_mode(*ctx, PanelLayout::collapsed, std::nullopt, std::nullopt);
  }, App{});
  // Three outcomes: a failure, the name of the side, or null when there is no side to dock to. The
  // first dereference opens the Result, the second the optional inside it.
  r.add("preview_dock", [ctx](AppHandle&) -> Result<OrderedJson> {
    auto side = preview_dock_position(*ctx);
    if (!side) return fail(side.error());
    return *side ? OrderedJson(std::string(dock_side_text(**side))) : OrderedJson(nullptr);
  }, App{});
  r.add("dock_after_drag", [ctx](AppHandle&, std::optional<double> x, std::optional<double> y) -> Result<OrderedJson> {
    auto d = dock_main_window_after_drag(*ctx, point_of(x, y));
    if (!d) return fail(d.error());
    return dock_json(d);
  }, App{}, Optional<double>{"x"}, Optional<double>{"y"});
  // A missing dynamicIslandCompatible is passed on as nullopt, not as false, so the callee can
  // tell "not said" from "no".
  r.add("top_pin_target", [ctx](AppHandle&, const std::string& layout, std::optional<bool> island) -> Result<OrderedJson> {
    auto d = pinned_target_frame(*ctx, parse_surface_layout(layout), island);
    if (!d) return fail(d.error());
    return dock_json(d);
  }, App{}, Required<std::string>{"layout"}, Optional<bool>{"dynamicIslandCompatible"});
  r.add("set_panel_pinned", [ctx](AppHandle&, bool pinned) { return set_main_window_pinned(*ctx, pinned); }, App{},
        Required<bool>{"pinned"});
  r.add("apply_panel_layout", [ctx](AppHandle&, const std::string& layout, std::optional<double> x,
                                    std::optional<double> y, std::optional<bool> island) {
    // The status is kept so that it can be logged before it is returned. The line shows the layout
    // text as it was sent, not the value it was parsed into.
    Status st = place_main_window_for_mode(*ctx, parse_surface_layout(layout), point_of(x, y), island);
    native_line("apply_panel_layout", layout, st);
    return st;
  }, App{}, Required<std::string>{"layout"}, Optional<double>{"x"}, Optional<double>{"y"},
        Optional<bool>{"dynamicIslandCompatible"});
  r.add("prepare_panel_layout", [ctx](AppHandle&, const std::string& layout, std::optional<double> x,
                                      std::optional<double> y, std::optional<bool> island) {
    // Takes the same arguments as apply_panel_layout but only calls prepare_layout_surface; the
    // command name in the log line tells the two apart.
    Status st = prepare_layout_surface(*ctx, parse_surface_layout(layout), point_of(x, y), island);
    native_line("prepare_panel_layout", layout, st);
    return st;
  }, App{}, Required<std::string>{"layout"}, Optional<double>{"x"}, Optional<double>{"y"},
        Optional<bool>{"dynamicIslandCompatible"});
  // Unlike resize_panel, the size itself is handed on. The pinned state is the caller's argument
  // and is not read from the context here.
  r.add("resize_panel_frame", [ctx](AppHandle&, double w, double h, bool pinned) -> Result<OrderedJson> {
    auto d = resize_animated_panel_frame(*ctx, w, h, pinned);
    if (!d) return fail(d.error());
    return dock_json(d);
  }, App{}, Required<double>{"width"}, Required<double>{"height"}, Required<bool>{"pinned"});
  r.add("resize_pinned_panel", [ctx](AppHandle&, double w, double h) -> Result<OrderedJson> {
    auto d = resize_pinned_panel_window(*ctx, w, h);
    if (!d) return fail(d.error());
    return dock_json(d);
  }, App{}, Required<double>{"width"}, Required<double>{"height"});
  r.add("panel_placement", [ctx](AppHandle&) { return panel_placement_json(*ctx); }, App{});
  r.add("open_settings", [ctx](AppHandle&) { return open_settings_window(*ctx); }, App{});
  // An empty window name becomes nullopt. The test for emptiness runs before the move, so the
  // string is still whole when it is checked.
  r.add("open_work_usage", [ctx](AppHandle&, std::string window) {
    return open_work_usage_window(*ctx, window.empty() ? std::nullopt : std::optional(std::move(window)));
  }, App{}, Window{});
}

// The panel menu, opening tasks and the share image.
void register_opening_commands(CommandRegistry& r, SurfaceServices* s) {
  // Without a tray the three menu commands do nothing and still end normally, so the caller sees
  // no failure.
  r.add("popup_panel_menu", [s](AppHandle&) { if (s->tray) tray::popup_panel_menu(*s->tray); }, App{});
  r.add("hide_panel_menu", [s](AppHandle&) { if (s->tray) tray::hide_panel_menu(*s->tray); }, App{});
  r.add("panel_menu_action", [s](AppHandle&, const std::string& action) {
    if (s->tray) tray::panel_menu_action(*s->tray, action);
  }, App{}, Required<std::string>{"action"});

  r.add("open_task", [s](AppHandle& app, const std::string& id) -> Result<OrderedJson> {
    auto o = make_opener_services(app, *s);
    auto result = openers::open_task_target(o, id);
    // A hint is a success that carries text to show, while done answers null. Only failed leaves
    // the switch and becomes an error with the same text field.
    switch (result.kind) {
      case openers::OpenResult::Kind::done: return OrderedJson(nullptr);
      case openers::OpenResult::Kind::hint: return OrderedJson(result.text);
      case openers::OpenResult::Kind::failed: break;
    }
    return fail(result.text);
  }, App{}, Required<std::string>{"taskId"});
  r.add("open_latest", [s](AppHandle& app) {
    auto o = make_opener_services(app, *s);
    return openers::open_latest_task(o);
  }, App{});
  // The handler takes no parameters and so lists no descriptors. The browsers are looked up again
  // on each call, so one installed meanwhile can appear.
  r.add("browser_info", [] { return openers::browser_info_json(openers::discover_browsers(openers::system_browser_places())); });
  r.add("save_usage_share_image", [s](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    // A folder set in the services wins over the platform's downloads folder. The folders object
    // is dereferenced only when no fallback_folder is set, so one of the two must be there.
    auto downloads = s->downloads ? s->downloads : platform::downloads_dir();
    auto fallback = s->fallback_folder ? *s->fallback_folder : default_app_data_dir(*s->folders);
    return openers::save_usage_share_image(bytes, name, downloads, fallback);
  }, Required<std::string>{"fileName"}, Required<std::vector<std::uint8_t>>{"bytes"});
}

// Workbench bundle files and the widgets' readings.
void register_bundle_and_widget_commands(CommandRegistry& r, SurfaceServices* s) {
  r.add("save_workbench_bundle", [s](AppHandle& app, const std::string& name, const std::string& text)
            -> Result<OrderedJson> {
    const ShellParts& shell = app.shell();
    // Checked first because the dialogs and the loop are dereferenced below.
    if (!shell) return fail("no desktop shell");
    auto downloads = s->downloads ? s->downloads : platform::downloads_dir();
    auto folder = openers::bundle_start_folder(downloads, s->folders->profile());
    auto saved = openers::save_bundle_file(*shell.dialogs, *shell.loop, std::string(kSettingsLabel), name, text, folder);
    if (!saved) return fail(saved.error());
    // A success without a value means that nothing was saved; it answers null so that the caller
    // does not report an error.
    return *saved ? OrderedJson(**saved) : OrderedJson(nullptr);
  }, App{}, Required<std::string>{"fileName"}, Required<std::string>{"text"});
  r.add("open_workbench_bundle_file", [](AppHandle& app) -> Result<OrderedJson> {
    const ShellParts& shell = app.shell();
    if (!shell) return fail("no desktop shell");
    auto picked = openers::pick_bundle_file(*shell.dialogs, *shell.loop, std::string(kSettingsLabel));
    if (!picked) return fail(picked.error());
    // No file picked is a normal end and answers null; otherwise the answer carries the file's
    // path, name and text together.
    if (!*picked) return OrderedJson(nullptr);
    return picked_bundle_json(**picked);
  }, App{});

  r.add("widget_today_usage", [](AppHandle& app) -> Result<OrderedJson> {
    auto store = app.store();
    // The date is taken on each call, so the reading moves to the new day without a restart. The
    // local `store` keeps its hold while the raw pointer is in use.
    auto u = widgets::read_today_usage(store.get(), widgets::local_today());
    if (!u) return fail(u.error());
    return widgets::today_usage_json(*u);
  }, App{});
  r.add("widget_network", [s]() -> Result<OrderedJson> {
    // A missing network source is reported as a failure rather than as an empty reading, so the
    // widget can tell the two apart.
    if (!s->network) return fail("network information unavailable");
    auto status = widgets::read_network_status(*s->network, s->probe_targets);
    if (!status) return fail(status.error());
    return widgets::network_status_json(*status);
  });
}

}  // namespace

// The panel commands copy services.ctx at this moment, so it must be set before the call, and a
// later change would not reach them. The other commands keep the address of services and read its
// members when they run, so a tray or network source set afterwards is still found.
void register_surface_commands(CommandRegistry& r, SurfaceServices& services) {
  register_panel_commands(r, services.ctx);
  register_opening_commands(r, &services);
  register_bundle_and_widget_commands(r, &services);
}

}  // namespace quillmoth::windows
