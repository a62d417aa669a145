/*
 * Recognises windows of other programs by their marks and brings them to the front, then can send
 * one of them a search shortcut. One check decides whether a window is the wanted one, and it runs
 * three times on the way: when picking from the window list, when confirming the activation and
 * again just before keys are sent. The link between activation and shortcut is the remembered
 * window id, which is set after a confirmed activation, so the activation has to come first.
 * Activating any other program's window takes a simpler path that neither confirms nor remembers.
 */
#include "desktop/openers/agent_windows.h"

#include <algorithm>
#include <thread>

#include "desktop/openers/link_rules.h"

namespace quillmoth::openers {

namespace {

std::string_view file_name(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}
// Cuts the file name off and takes the last part of what remains, so "/opt/Codex/codex" gives
// "Codex". A path without a separator has no folder and gives an empty name.
std::string_view parent_name(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return {};
  return file_name(path.substr(0, sep));
}
}  // namespace

CodexWindowRule linux_codex_rule() {
  return {{"codex", "chatgpt"}, true, {"codex", "chatgpt"}, std::nullopt, std::nullopt, false, {"ChatGPT", "Codex"}};
}

bool executable_matches(std::string_view path, std::string_view wanted) {
  std::string_view file = file_name(path);
  if (iequals(file, wanted)) return true;
  // The length must exceed 4 so that a bare ".exe" is never shortened to an empty name. With
  // "Cursor.exe" wanted, both "Cursor.exe" and "cursor" are accepted.
  if (wanted.size() > 4 && iequals(wanted.substr(wanted.size() - 4), ".exe"))
    return iequals(file, wanted.substr(0, wanted.size() - 4));
  return false;
}

AgentWindows::AgentWindows(platform::DesktopWindows& desktop, CodexWindowRule rule,
                           std::function<void(std::chrono::milliseconds)> sleep)
    : desktop_(desktop), rule_(std::move(rule)), sleep_(std::move(sleep)) {
  // Calling an empty std::function throws, so a missing sleep is replaced here by a real one and
  // the retry loop needs no check.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

CodexVerdict AgentWindows::is_codex_desktop_window(const platform::DesktopWindow& w) {
  // Cheap tests first; the process is asked only for a window that looks right.
  if (!w.visible || w.owned || w.tool_window) return {};
  if (rule_.require_maximizable && !w.maximizable) return {};
  bool class_ok = std::any_of(rule_.classes.begin(), rule_.classes.end(), [&](const std::string& c) {
    return rule_.class_ignore_case ? iequals(c, w.window_class) : c == w.window_class;
  });
  if (!class_ok || w.pid == 0) return {};
  // From here on a refusal still reports the process id. Earlier refusals return 0, since the
  // process was not yet considered.
  CodexVerdict no{false, w.pid};
  auto path = desktop_.process_image_path(w.pid);
  if (!path) return no;
  std::string_view file = file_name(*path);
  if (std::none_of(rule_.executables.begin(), rule_.executables.end(),
                   [&](const std::string& e) { return iequals(file, e); }))
    return no;
  if (rule_.parent_folder && !iequals(parent_name(*path), *rule_.parent_folder)) return no;
  if (rule_.package_family) {
    auto family = desktop_.package_family(w.pid);
    if (!family || !iequals(*family, *rule_.package_family)) return no;
  }
  if (std::none_of(rule_.title_words.begin(), rule_.title_words.end(),
                   [&](const std::string& t) { return title_matches(w.title, t); }))
    return no;
  return {true, w.pid};
}

AgentWindows::Activation AgentWindows::activate_codex_desktop_window() {
  // Forgets the previous window first, so that a failed attempt leaves nothing for the shortcut to
  // go to.
  remembered_.store(0);
  std::optional<platform::DesktopWindow> found;
  std::uint32_t pid = 0;
  for (const auto& w : desktop_.list_windows()) {
    auto v = is_codex_desktop_window(w);
    if (v.yes) {
      found = w;
      pid = v.pid;
      break;
    }
  }
  if (!found) return {};
  desktop_.activate(found->id, found->minimized);
  for (int i = 0; i < 8; ++i) {
    // Being in front is not enough: the window is read afresh and judged again, and its process
    // must be the one found in the list, because an id or title may have changed since. A failed
    // try sleeps, the eighth included, so giving up takes about 120 ms of waiting.
    if (desktop_.foreground() == found->id) {
      auto now = desktop_.window(found->id);
      if (now) {
        auto v = is_codex_desktop_window(*now);
        if (v.yes && v.pid == pid) {
          remembered_.store(found->id);
          return {true, pid};
        }
      }
    }
    sleep_(std::chrono::milliseconds(15));
  }
  return {false, pid};
}

bool AgentWindows::send_codex_search_shortcut(std::uint32_t pid) {
  const std::uint64_t target = remembered_.load();
  std::uint64_t front = desktop_.foreground();
  // Zero is also the value of "nothing remembered", so it is refused by itself; otherwise no front
  // window would equal no remembered window.
  if (front == 0 || front != target) return false;
  auto w = desktop_.window(front);
  if (!w) return false;
  auto v = is_codex_desktop_window(*w);
  if (!v.yes || v.pid != pid) return false;
  for (const char* key : {"ctrl", "shift", "alt", "super_l", "super_r", "k"})
    if (desktop_.key_down(key)) return false;
  // The checks above take time, so the front window is read once more right before the keys go
  // out.
  if (desktop_.foreground() != front) return false;
  int sent = desktop_.send_keys({{"ctrl", true}, {"k", true}, {"k", false}, {"ctrl", false}});
  if (sent == 4) return true;
  // Never leave a key held down.
  if (sent == 1 || sent == 3) (void)desktop_.send_keys({{"ctrl", false}});
  else if (sent == 2) (void)desktop_.send_keys({{"k", false}, {"ctrl", false}});
  return false;
}

bool AgentWindows::activate_app_window(const std::string& executable, const std::string& title_word) {
  std::optional<platform::DesktopWindow> title_match, fallback;
  for (const auto& w : desktop_.list_windows()) {
    if (!w.visible || w.pid == 0) continue;
    auto path = desktop_.process_image_path(w.pid);
    if (!path || !executable_matches(*path, executable)) continue;
    // The first window of the program is kept as fallback, while each later title match replaces
    // the one before it.
    if (!fallback) fallback = w;
    if (title_matches(w.title, title_word)) title_match = w;
  }
  const auto& chosen = title_match ? title_match : fallback;
  if (!chosen) return false;
  desktop_.activate(chosen->id, chosen->minimized);
  return true;
}

}  // namespace quillmoth::openers
