// Where the bridge drops its events: the application's cache directory, read afresh on
// every run from the application's "settings.json" by the application's own reader and
// chosen by the application's own rule.
#pragma once

#include <optional>
#include <string>

namespace quillmoth::bridge {

struct BridgeCacheDir {
  std::string directory;
  // The application folder: the default cache directory, where an event goes when the
  // chosen folder cannot take it.
  std::string default_directory;
  // A line for standard error when the settings file or the folder it names was not used.
  std::optional<std::string> warning;
  // Why the application folder is not used, and what to do: then no folder is, and the
  // event is refused. The settings, the bridge the hooks run and the default inbox are
  // in it, and any of them may have been put there by someone else.
  std::optional<std::string> refused;
};

// What a settings file names, read as the application reads it: the folder (none: the
// application folder), and a warning when the file was not used for its size or because
// another user could have written it. Makes nothing.
struct SettingsNaming {
  std::optional<std::string> directory;
  std::optional<std::string> warning;
};
SettingsNaming cache_dir_named_by_settings(const std::string& settings_path);

// The cache directory: the folder "settings.json" of the application folder names, by
// the application's rules (cache_dir_from_settings_file and choose_cache_dir, shared with
// the application), else the application folder. A settings file that is missing, cannot
// be read or does not read counts as naming none; so does one larger than
// kMaxSettingsFileBytes (read no further than that) or one another user could have
// written, and so does a folder the rule refuses: those three are said in `warning`.
// Never fails; it makes a configured folder that is missing, as the application does,
// and the application folder when it is missing. An application folder the rule refuses
// (settle_app_folder, shared with the application) is not read at all: `refused`.
BridgeCacheDir bridge_cache_dir();

}  // namespace quillmoth::bridge
