// Every concrete Linux backend of the application is made here and nowhere else: the
// system ports, the GTK shell on the display, and the ports over that shell (X11, GTK,
// PulseAudio, the Secret Service, inotify, /proc). The rest of the program reaches them
// through the Ports bundle.
#pragma once

#include <memory>

#include "seams/ports.h"
#include "app_config/app_description.h"
#include "base/util/result.h"
#include "platform/fatal_notice.h"

namespace quillmoth::platform::gtk {
class GtkShell;
}

namespace quillmoth {

// Opens the display for GTK (main thread, once); false when there is none. In a Wayland
// session with Xwayland the display is Xwayland's (see platform/gtk/display_backend.h).
bool open_linux_display();

// The part of open_linux_display that must run while the process has one thread: the
// display backend chosen, and GTK's own start short of the display (it sets the locale and
// takes the startup-notification id out of the environment). Opening the display itself,
// which loads the GL driver, can then wait for the shell (GtkShell::create) and run beside
// threads already started.
void prepare_linux_display();
// Whether GTK has a display open; whether the environment names one (X11 or Wayland).
bool linux_display_open();
bool linux_display_named();

// The ports that need no display: folders, launcher, watchers, the process list, the
// network and the user's secret store.
std::unique_ptr<Ports> make_linux_ports();

// The shell over `description` (which outlives it) on the display GTK opened; main thread.
Result<std::unique_ptr<platform::gtk::GtkShell>> make_linux_shell(const app_config::ApplicationDescription& description);

// Adds the ports over `shell` once its configured windows exist (main thread, before the
// loop runs): the shell's parts, the panel over the main window, other programs' windows
// and voice input's ports. `shell` outlives them: drop the ports before the shell.
void add_linux_display_ports(Ports& ports, platform::gtk::GtkShell& shell);

// The window a start failure is shown in, for a start without a terminal.
std::unique_ptr<platform::FatalNotice> make_linux_fatal_notice();

}  // namespace quillmoth
