/*
 * Builds the list of installed browsers offered in the settings, and opens web links with the
 * chosen one. Discovery gathers candidate paths from the given places, keeps those that exist as
 * regular files, drops duplicates and sorts by name. The places are passed in rather than read
 * directly, so discovery can run over a made-up set of folders. Opening reads the saved choice and
 * falls back to the default opener when that choice is missing, unusable or fails to start.
 */
#include "desktop/openers/browsers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "desktop/openers/link_rules.h"
#include "platform/default_browser.h"
#include "settings/settings_store.h"

namespace quillmoth::openers {

namespace fs = std::filesystem;

namespace {

// The error code overload reports a missing or unreadable path as false instead of throwing.
bool regular_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(fs::path(p), ec);
}

// Gives the form used for comparing and never for display: "C:/Apps/Opera.EXE" becomes
// "c:\apps\opera.exe". Only ASCII letters are folded; other bytes stay as they are.
std::string compare_key(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return p;
}

// Follows symbolic links to the real file, so two names of one program can be recognised. A
// failure gives an empty string, which the caller must not treat as a match.
std::string resolved(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(fs::path(p), ec);
  return ec ? std::string() : r.string();
}

struct Folder {
  const char* env;
  std::vector<const char*> files;
};

const std::vector<Folder>& windows_folders() {
  static const std::vector<Folder> kFolders = {
      {"ProgramFiles",
       {"Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe", "Mozilla Firefox/firefox.exe",
        "BraveSoftware/Brave-Browser/Application/brave.exe", "Vivaldi/Application/vivaldi.exe"}},
      {"ProgramFiles(x86)",
       {"Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe", "Mozilla Firefox/firefox.exe",
        "BraveSoftware/Brave-Browser/Application/brave.exe"}},
      {"LOCALAPPDATA",
       {"Google/Chrome/Application/chrome.exe", "Microsoft/Edge/Application/msedge.exe",
        "BraveSoftware/Brave-Browser/Application/brave.exe", "Vivaldi/Application/vivaldi.exe",
        "Programs/Opera/launcher.exe"}},
  };
  return kFolders;
}

constexpr const char* kLinuxPrograms[] = {"google-chrome", "chromium", "firefox", "firefox-esr", "brave-browser",
                                          "microsoft-edge", "vivaldi-stable", "opera"};

}  // namespace

BrowserPlaces system_browser_places() {
  BrowserPlaces p;
  p.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // A variable set to nothing counts as unset; otherwise its candidates would start with a bare
    // backslash.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  p.default_browser = platform::default_https_browser();
  p.program_dirs = {"/usr/bin", "/usr/local/bin", "/snap/bin"};
  return p;
}

BrowserInfo discover_browsers(const BrowserPlaces& places) {
  BrowserInfo info;
  std::optional<std::string> def;
  // A registered default that is not a regular file is ignored altogether, and the placeholder
  // name stays in the result.
  if (places.default_browser && regular_file(*places.default_browser)) def = places.default_browser;

  std::vector<std::string> candidates;
  for (const auto& folder : windows_folders()) {
    auto base = places.env ? places.env(folder.env) : std::nullopt;
    if (!base) continue;
    // Joined as written: the folder, a backslash, then the relative part with its "/".
    for (const char* f : folder.files) candidates.push_back(*base + "\\" + f);
  }
  // Every folder is combined with every program name: the three system folders and eight names
  // give 24 candidates.
  for (const auto& dir : places.program_dirs)
    for (const char* name : kLinuxPrograms) candidates.push_back((fs::path(dir) / name).string());
  // Added last, so when the default is also found in a usual folder, the path from that folder is
  // the one listed. A default installed elsewhere still gets its own entry.
  if (def) candidates.push_back(*def);

  std::vector<std::string> keys, targets;
  for (const auto& c : candidates) {
    // A path joined with backslashes is tried with "/" too, so test folders can hold it.
    std::string on_disk = c;
    if (!regular_file(on_disk)) {
      std::replace(on_disk.begin(), on_disk.end(), '\\', '/');
      if (!regular_file(on_disk)) continue;
    }
    // Two tests for the same program: the spelling of the path, and the file it resolves to. The
    // second catches a link in one folder that points to a program already found in another.
    std::string key = compare_key(c), target = resolved(on_disk);
    bool seen = std::find(keys.begin(), keys.end(), key) != keys.end() ||
                (!target.empty() && std::find(targets.begin(), targets.end(), target) != targets.end());
    if (seen) continue;
    keys.push_back(key);
    targets.push_back(target);
    // The path is stored as the candidate was written, not as the resolved or slash-converted form
    // used for the checks.
    info.browsers.push_back({browser_display_name(c), c});
  }
  std::stable_sort(info.browsers.begin(), info.browsers.end(),
                   [](const BrowserEntry& a, const BrowserEntry& b) { return a.name < b.name; });
  if (def) {
    info.system_default_name = browser_display_name(*def);
    info.system_default_path = def;
  }
  return info;
}

nlohmann::ordered_json browser_info_json(const BrowserInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["systemDefaultName"] = info.system_default_name;
  j["systemDefaultPath"] = info.system_default_path ? nlohmann::ordered_json(*info.system_default_path) : nullptr;
  j["browsers"] = nlohmann::ordered_json::array();
  for (const auto& b : info.browsers) j["browsers"].push_back({{"name", b.name}, {"path", b.path}});
  return j;
}

bool open_url_in_chosen_browser(SettingsState* settings, std::string_view url, platform::ProcessLauncher& launcher,
                                const std::function<Status(std::string_view)>& open_default) {
  // Both link rules must pass before either way of opening is tried, so a refused link reaches
  // neither the browser nor the default opener.
  if (!is_http_url(url) || !is_openable_link(url)) return false;
  std::optional<std::string> chosen;
  // Copies the path out under the settings lock and releases it, so the file check and the program
  // start do not hold up other users of the settings. Without settings there is no choice and the
  // default opener is used.
  if (settings) chosen = settings->with_lock([](PersistedSettings& s) { return s.app.browser_path; });
  if (chosen && fs::path(*chosen).is_absolute() && regular_file(*chosen)) {
    // The link is handed over as one argument of its own, and a relative path has already been
    // ruled out, so the working folder has no say in which program starts.
    platform::ProcessSpec spec{fs::path(*chosen), {std::string(url)}, true};
    if (auto child = launcher.start(spec)) {
      (*child)->close_stdin();
      return true;
    }
  }
  return open_default && open_default(url).has_value();
}

}  // namespace quillmoth::openers
