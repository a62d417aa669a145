// The front-end commands of the desktop surfaces: panel placement and layouts, pinning,
// the settings window and panel menu, opening tasks, browsers, the share image and the
// widgets, registered through the command table's registration point.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/util/json_types.h"
#include "platform/network_info.h"

namespace quillmoth {
class AppHandle;
class CommandRegistry;
}
namespace quillmoth::platform {
class KnownFolders;
class ProcessLauncher;
}
namespace quillmoth::openers {
class AgentWindows;
struct OpenerServices;
struct PickedFile;
}
namespace quillmoth::tray {
struct TrayState;
}

namespace quillmoth::windows {

struct SurfaceContext;

// What the commands act on; must outlive the dispatcher. Null members fall back as said.
struct SurfaceServices {
  SurfaceContext* ctx = nullptr;                       // required
  tray::TrayState* tray = nullptr;                     // null: the menu commands do nothing
  std::shared_ptr<platform::NetworkInfo> network;      // null: widget_network fails
  std::vector<platform::ProbeTarget> probe_targets = platform::default_probe_targets();
  openers::AgentWindows* agent_windows = nullptr;      // null: no other program's window is found
  platform::ProcessLauncher* launcher = nullptr;       // required: starts programs by name
  const platform::KnownFolders* folders = nullptr;     // required: where the application folder is
  // Whether the Codex window of a process shows a conversation (from the app's logs).
  std::function<bool(std::uint32_t, const std::string&)> codex_window_shows_thread;
  std::function<std::optional<std::string>(const std::string&)> marvis_deep_link;
  std::optional<std::filesystem::path> downloads;      // none: the desktop's Downloads folder
  std::optional<std::filesystem::path> fallback_folder;  // none: the application folder
};

// The opener's reach for one call: the store and broadcast of `app`, the shell's opener,
// the chosen browser, programs by name, the agent windows of `services`.
openers::OpenerServices make_opener_services(AppHandle& app, SurfaceServices& services);

// Said in the settings' general section while the desktop shows no tray icons.
inline constexpr std::string_view kNoTrayNote =
    "此桌面没有托盘（没有 StatusNotifierWatcher，也没有 XEmbed 托盘），托盘图标不会出现；面板和 quillmoth_ai --settings 照常可用";

// {"atEdge": whether the panel can sit at a screen edge in this session, "reason": why
// not, or null, "notes": the other lines about the panel and the tray (kNoTrayNote; where
// the desktop placed the panel elsewhere than asked)}: what the settings' general section
// shows.
OrderedJson panel_placement_json(const SurfaceContext& ctx);

// {"path","name","text"} of the bundle file the user picked.
OrderedJson picked_bundle_json(const openers::PickedFile& picked);

// Registers move_panel, resize_panel, place_main_window, preview_dock, dock_after_drag,
// top_pin_target, set_panel_pinned, apply_panel_layout, prepare_panel_layout,
// resize_panel_frame, resize_pinned_panel, panel_placement, open_settings, open_work_usage, popup_panel_menu,
// hide_panel_menu, panel_menu_action, open_task, open_latest, browser_info,
// save_usage_share_image, save_workbench_bundle, open_workbench_bundle_file,
// widget_today_usage and widget_network.
void register_surface_commands(CommandRegistry& registry, SurfaceServices& services);

}  // namespace quillmoth::windows
