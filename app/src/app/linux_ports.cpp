#include "app/linux_ports.h"

#include <gtk/gtk.h>

#include "base/util/log.h"

#include "platform/gtk/display_backend.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_fatal_notice.h"
#include "platform/gtk/gtk_overlay_windows.h"
#include "platform/gtk/gtk_panel_window.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_tray_indicator.h"
#include "platform/injected_keys.h"
#include "platform/portal/portal_global_keyboard.h"
#include "platform/portal/portal_key_synthesizer.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/x11/x11_desktop_windows.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_input_ports.h"
#include "platform/x11/x11_key_presses.h"
#include "platform/x11/x11_layout_keys.h"
#include "platform/credentials.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "seams/app_folder.h"
#include "platform/network_info.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace quillmoth {
namespace {

// The keyboard and the paste keys share the record of the keys this program sends, so
// the hotkey listener does not take a paste for the user's typing.
// The desktop's grant of the paste keys, kept from run to run where the portal can.
constexpr const char* kRemoteDesktopGrantFile = "remote-desktop-grant";

VoicePorts linux_voice_ports(platform::gtk::GtkShell& shell, const std::filesystem::path& app_dir) {
  VoicePorts v;
  auto own_keys = std::make_shared<platform::InjectedKeys>();
  const bool wayland = platform::wayland_session();
  // A Wayland session shows no program the keys of others: the hotkeys are bound through
  // the desktop portal (its start() says when there is none), the paste keys go through it
  // where it offers a keyboard, else through XTest to the X clients.
  if (wayland) {
    // Through Xwayland the keys typed into the settings window can still be captured.
    std::unique_ptr<platform::GlobalKeyboard> capture;
    if (auto made = platform::make_x11_global_keyboard(own_keys, nullptr, true)) capture = std::move(*made);
    // Through Xwayland too, which side's key went down where the desktop binds both as one.
    platform::portal::KeyWitness witness;
    if (auto presses = platform::x11::X11KeyPresses::open()) {
      std::shared_ptr<platform::x11::X11KeyPresses> shared = std::move(*presses);
      witness.pressed = [shared](std::uint16_t vk) {
        return shared->pressed_within(vk, platform::portal::kKeyPressFresh, platform::portal::kKeyEventWait);
      };
      witness.released = [shared](std::uint16_t vk) {
        return shared->released_within(vk, platform::portal::kKeyEventWait);
      };
    } else {
      log::write(log::Level::warn, "quillmoth_voice", "no X keyboard to tell the hotkey's side",
                 {{"err", presses.error().text()}});
    }
    v.keyboard = platform::portal::make_portal_global_keyboard(
        std::move(capture),
        [](std::uint16_t vk) {
          auto [plain, shifted] = platform::x11::layout_keysyms(vk);
          return platform::portal::LayoutKeysyms{std::move(plain), std::move(shifted)};
        },
        std::move(witness));
  } else if (auto made = platform::make_x11_global_keyboard(own_keys)) v.keyboard = std::move(*made);
  else v.keyboard_unavailable = made.error().text();
  v.clipboard = platform::gtk::make_gtk_clipboard(
      [loop = static_cast<platform::EventLoop*>(&shell)](std::function<void()> task) {
        loop->run_on_main(std::move(task));
      });
  v.foreground = platform::make_x11_foreground_probe();
  std::shared_ptr<platform::KeySynthesizer> xtest = platform::make_x11_key_synthesizer(own_keys);
  v.keys = wayland ? platform::portal::make_portal_key_synthesizer(std::move(xtest), std::chrono::milliseconds(1500),
                                                                   app_dir / kRemoteDesktopGrantFile)
                    : std::move(xtest);
  v.microphone = platform::pulse::make_pulse_audio_capture();
  v.overlays = platform::gtk::make_gtk_overlay_windows(shell);
  return v;
}

}  // namespace

void prepare_linux_display() {
  platform::gtk::choose_display_backend();
  (void)gtk_parse_args(nullptr, nullptr);
}

bool open_linux_display() {
  prepare_linux_display();
  return gtk_init_check(nullptr, nullptr);
}

bool linux_display_open() { return gdk_display_get_default() != nullptr; }

bool linux_display_named() {
  auto env = platform::gtk::session_environment();
  return !env.x_display.empty() || !env.wayland_display.empty();
}

std::unique_ptr<Ports> make_linux_ports() {
  auto p = std::make_unique<Ports>();
  p->folders = platform::make_system_known_folders();
  p->launcher = platform::make_system_process_launcher();
  p->watchers = platform::make_system_directory_watchers();
  p->processes = platform::make_system_process_list();
  p->network = platform::make_linux_network_info();
  p->credentials = platform::make_secret_service_credentials();
  return p;
}

Result<std::unique_ptr<platform::gtk::GtkShell>> make_linux_shell(const app_config::ApplicationDescription& description) {
  return platform::gtk::GtkShell::create(description);
}

void add_linux_display_ports(Ports& ports, platform::gtk::GtkShell& shell) {
  ports.shell = shell_parts(&shell);
  GtkWindow* main_window = shell.native_window("main");
  WebKitWebView* main_view = shell.native_webview("main");
  if (main_window && main_view) ports.panel_window = platform::gtk::make_gtk_panel_window(main_window, main_view);
  ports.desktop_windows = platform::make_x11_desktop_windows();
  ports.edge_placement_unavailable = platform::gtk::edge_placement_unavailable(platform::gtk::session_environment());
  ports.tray_host_present = platform::gtk::tray_host_present;
  ports.voice = linux_voice_ports(shell, default_app_data_dir(*ports.folders));
}

std::unique_ptr<platform::FatalNotice> make_linux_fatal_notice() { return platform::gtk::make_gtk_fatal_notice(); }

}  // namespace quillmoth
