// The platform ports of one run in one bundle, as interface pointers only: the Linux
// bundle (app/linux_ports.h) is the one place the application's backends are made, tests
// build theirs from fakes the same way, and Services hands each subsystem the ports it
// needs from here. Nothing above the platform layer names a backend.
#pragma once

#include <functional>
#include <memory>
#include <string>


// The ports by name only: a user of one includes its header.
namespace quillmoth::platform {
class AudioCapture;
class Clipboard;
class CredentialStore;
class DesktopWindows;
class DirectoryWatcherFactory;
class ForegroundProbe;
class GlobalKeyboard;
class KeySynthesizer;
class KnownFolders;
class NetworkInfo;
class OverlayWindows;
class PanelWindow;
class ProcessLauncher;
class ProcessList;
class Shell;
class WindowHost;
class Screens;
class EventLoop;
class PageChannel;
class TrayMenus;
class Dialogs;
class SystemIntegration;
}  // namespace quillmoth::platform

namespace quillmoth {

// The desktop shell by the parts its callers need, so that each depends on the part it
// uses; every pointer is null without a display. The shell is owned by whoever built the
// bundle and outlives it.
struct ShellParts {
  platform::Shell* whole = nullptr;  // for the run sequence and the shell's own command core
  platform::WindowHost* windows = nullptr;
  platform::Screens* screens = nullptr;
  platform::EventLoop* loop = nullptr;
  platform::PageChannel* pages = nullptr;
  platform::TrayMenus* tray = nullptr;
  platform::Dialogs* dialogs = nullptr;
  platform::SystemIntegration* system = nullptr;

  explicit operator bool() const { return whole != nullptr; }
};

// Every part of `shell` (null: none).
ShellParts shell_parts(platform::Shell* shell);

// What voice input works through; null without a display (the subsystem then uses its
// stand-ins), except the microphone.
struct VoicePorts {
  // The global key observer; null with the reason in `keyboard_unavailable`.
  std::shared_ptr<platform::GlobalKeyboard> keyboard;
  std::string keyboard_unavailable = "没有图形桌面，全局快捷键不可用";
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::ForegroundProbe> foreground;  // the window in front
  std::shared_ptr<platform::KeySynthesizer> keys;         // the paste keys; skipped by `keyboard`
  std::shared_ptr<platform::AudioCapture> microphone;
  std::shared_ptr<platform::OverlayWindows> overlays;     // click-through for the HUD window
};

struct Ports {
  // Out of line: the window ports are complete only there.
  Ports();
  ~Ports();
  Ports(Ports&&) noexcept;
  Ports& operator=(Ports&&) noexcept;

  std::shared_ptr<const platform::KnownFolders> folders;        // the user's folders and environment
  std::shared_ptr<platform::ProcessLauncher> launcher;          // starting other programs
  std::shared_ptr<platform::DirectoryWatcherFactory> watchers;  // change notices for folders
  std::shared_ptr<const platform::ProcessList> processes;       // the running programs
  std::shared_ptr<platform::NetworkInfo> network;               // interfaces and reachability
  // The user's secret store for the account session; null where there is none.
  std::shared_ptr<platform::CredentialStore> credentials;
  ShellParts shell;
  VoicePorts voice;
  // The native side of the main window and other programs' windows, taken by the desktop
  // surfaces when they are built; null without a display.
  std::unique_ptr<platform::PanelWindow> panel_window;
  std::unique_ptr<platform::DesktopWindows> desktop_windows;
  // Why the panel cannot be placed at a screen edge in this session (its windows are not
  // X11 windows); empty where it can.
  std::string edge_placement_unavailable;
  // Whether the desktop shows tray icons now; empty where that cannot be asked.
  std::function<bool()> tray_host_present;
};

}  // namespace quillmoth
