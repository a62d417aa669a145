// What the sign-in flows need of the desktop: the system browser, the login and settings
// windows, and the account confirmation window with its close and destroy notices. Every
// call may come from any thread; the window layer's own work runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kBrowserFailed = "无法打开系统浏览器，请重试";

// What the confirmation flow is told about its window. Both run on the main thread and
// may run more than once; neither may block.
struct WindowWatch {
  std::function<void()> close_requested;  // the close was refused; the window stays open
  std::function<void()> destroyed;
};

class SignInDesktop {
 public:
  virtual ~SignInDesktop() = default;

  // Opens an https address with the system's default handler (never through a shell).
  virtual Status open_url(std::string_view url) = 0;
  // Creates the login window (centred on the monitor of the window `opener` names, the
  // panel's when none), or un-minimizes, shows and focuses the one that exists.
  virtual Status open_login_window(std::optional<std::string> opener = std::nullopt) = 0;
  // Creates the settings window, or brings the one that exists to the front.
  virtual Status open_settings_window() = 0;
  // True once the settings record is registered with the application.
  virtual bool settings_registered() const = 0;

  // Brings "login" (else "settings", opened first) to the front, builds a new hidden
  // confirmation window owned by it and gives its label.
  virtual Result<std::string> open_account_confirm_window() = 0;
  // From now on the window's close is refused and reported, and its end reported.
  virtual void watch_window(const std::string& label, WindowWatch watch) = 0;
  virtual Result<bool> window_visible(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  // Destroys the window; its watch then hears `destroyed`.
  virtual Status destroy_window(const std::string& label) = 0;
};

}  // namespace quillmoth::account
