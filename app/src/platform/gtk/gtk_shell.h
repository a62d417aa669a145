// The shell on GTK 3 and WebKitGTK 4.1: our pages on a custom scheme served from the
// embedded assets, the checked command bridge, events, tray, dialogs, opener, autostart.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_config/app_description.h"
#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmoth::platform::gtk {

struct GtkShellOptions {
  // Where the web views keep cookies and storage between runs (none: under the user's
  // data folder, "quillmoth-ai/webview").
  std::optional<std::filesystem::path> data_dir;
  // The program that autostart and the deep-link entry start (none: this program).
  std::optional<std::filesystem::path> program;
  // Hands a URL to the system (default: the user's handler through GIO). Both the opener
  // and links that would leave our pages go through it.
  std::function<Status(std::string_view url)> url_launcher;
  // The folder of the web-process extension that hands large replies to the pages (none:
  // find_web_extension_dir(); an empty path: no extension, replies go as script pieces).
  std::optional<std::filesystem::path> web_extension_dir;
};

class GtkShell : public Shell {
 public:
  // Opens the display (GTK) when that was not done yet; runs on the main thread, which
  // then owns the event loop. The description must outlive the shell. Creates no window
  // yet: call create_configured_windows() or create_window().
  static Result<std::unique_ptr<GtkShell>> create(const app_config::ApplicationDescription& description,
                                                  GtkShellOptions options = {});

  // Creates every window of the description that is marked to be created at start.
  virtual Status create_configured_windows() = 0;

  // Native handles for tests and for the window layer; null for an unknown label.
  virtual GtkWindow* native_window(std::string_view label) const = 0;
  virtual WebKitWebView* native_webview(std::string_view label) const = 0;
};

}  // namespace quillmoth::platform::gtk
