// Browser discovery for the settings' browser choice (the default browser for "https"
// and the well-known browsers installed in their usual folders) and opening a web link
// with the chosen browser or the system's default handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "base/util/result.h"

namespace quillmoth {
class SettingsState;
}

namespace quillmoth::openers {

struct BrowserEntry {
  std::string name;
  std::string path;
  bool operator==(const BrowserEntry&) const = default;
};

struct BrowserInfo {
  std::string system_default_name = "系统默认浏览器";
  std::optional<std::string> system_default_path;
  std::vector<BrowserEntry> browsers;
};

// Where discovery looks. `env` reads an environment variable; `default_browser` is the
// program registered for "https" links, when the desktop names one.
struct BrowserPlaces {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::optional<std::string> default_browser;
  // Linux folders searched for the usual browser program names, in order.
  std::vector<std::string> program_dirs;
};

// The places of this machine: the process environment, the desktop's "https" handler
// and /usr/bin, /usr/local/bin, /snap/bin.
BrowserPlaces system_browser_places();

// The candidates of "ProgramFiles", "ProgramFiles(x86)" and "LOCALAPPDATA" (when set),
// then the Linux program folders, then the default browser; existing regular files only,
// listed once (paths compared ignoring case and slash kind, or by the file they resolve
// to), sorted stably by name bytes.
BrowserInfo discover_browsers(const BrowserPlaces& places);

// {"systemDefaultName","systemDefaultPath","browsers":[{"name","path"}]}
nlohmann::ordered_json browser_info_json(const BrowserInfo& info);

// Opens a web link: with the browser of "browserPath" when it names an existing regular
// file and starts, else through `open_default` (the shell's opener). False for anything
// that is not an http(s) link, and when neither way worked.
bool open_url_in_chosen_browser(SettingsState* settings, std::string_view url, platform::ProcessLauncher& launcher,
                                const std::function<Status(std::string_view)>& open_default);

}  // namespace quillmoth::openers
