// Finding and bringing forward other programs' windows: the Codex desktop app's main
// window (confirmed in front before its search shortcut may be sent) and any agent app's
// window by its executable name and a title word. Blocking; never the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace quillmoth::openers {

// The marks of the Codex desktop window. Every mark that is set must hold.
struct CodexWindowRule {
  std::vector<std::string> classes;        // window class, one must match
  bool class_ignore_case = false;
  std::vector<std::string> executables;    // executable file name, ASCII case-insensitive
  std::optional<std::string> parent_folder;  // name of the executable's folder, case-insensitive
  std::optional<std::string> package_family; // package identity, case-insensitive
  bool require_maximizable = true;
  std::vector<std::string> title_words;    // title_matches with one of them
};

// The desktop app's window: WM_CLASS "codex" or "chatgpt" (any case), executable "codex"
// or "chatgpt" (any case), title "ChatGPT" or "Codex"; no package identity or install
// folder is asked for.
CodexWindowRule linux_codex_rule();

// True when the executable's file name is `wanted`, or `wanted` without a trailing ".exe"
// (the program name other platforms use), ASCII case-insensitive.
bool executable_matches(std::string_view path, std::string_view wanted);

struct CodexVerdict {
  bool yes = false;
  std::uint32_t pid = 0;  // 0 when the test stopped before reading it
};

class AgentWindows {
 public:
  // `sleep` waits between confirmations (tests pass a no-op).
  AgentWindows(platform::DesktopWindows& desktop, CodexWindowRule rule = linux_codex_rule(),
               std::function<void(std::chrono::milliseconds)> sleep = {});

  CodexVerdict is_codex_desktop_window(const platform::DesktopWindow& w);
  // Finds the first Codex window, shows it (restoring a minimised one), asks for the
  // front and confirms up to 8 times, 15 ms apart. Remembers only a confirmed window.
  struct Activation {
    bool activated = false;
    std::uint32_t pid = 0;
  };
  Activation activate_codex_desktop_window();
  // Ctrl+K to the remembered window while it is still in front and no modifier or K is
  // held; releases keys left down by a partial delivery. True only when all four went.
  bool send_codex_search_shortcut(std::uint32_t pid);
  // The last window of that executable whose title matches, else the first of it.
  bool activate_app_window(const std::string& executable, const std::string& title_word);

 private:
  platform::DesktopWindows& desktop_;
  CodexWindowRule rule_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::atomic<std::uint64_t> remembered_{0};
};

}  // namespace quillmoth::openers
