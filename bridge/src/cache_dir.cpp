/*
 * Picks the folder for events in a fixed order: the application folder is settled first, then the
 * settings file inside it is read, then the shared rule judges the folder that file names. The
 * settings are not read until the application folder has been accepted. Trouble with the settings
 * leaves a warning at most and falls back; a refused application folder ends the choice at once.
 */
#include "cache_dir.h"

#include <cstring>

#include "base/cache_dir_trust.h"
#include "settings/settings_cache_dir.h"
#include "settings/settings_file_read.h"
#include "folders.h"
#include "inbox_event.h"

namespace quillmoth::bridge {

SettingsNaming cache_dir_named_by_settings(const std::string& settings) {
  SettingsNaming out;
  const SettingsFileRead read = read_settings_file(settings);
  if (read.too_large) {
    out.warning = settings + " is larger than " + std::to_string(kMaxSettingsFileBytes) +
                  " bytes and was not read; using the application folder";
  } else if (read.refused) {
    // A file another user could have written may be a planted one: said. One that is
    // not a file or cannot be read is passed over silently, as before.
    if (read.bytes) out.warning = settings + " was not used (" + *read.refused + "); using the application folder";
  } else if (read.bytes) {
    out.directory = cache_dir_from_settings_file(*read.bytes).directory;
  }
  return out;
}

BridgeCacheDir bridge_cache_dir() {
  BridgeCacheDir out;
  out.default_directory = app_folder();
  auto make = [](const std::string& dir) {
    const int err = make_private_folders(dir);
    return err == 0 ? std::nullopt : std::optional<std::string>(std::strerror(err));
  };
  if (auto refused = settle_app_folder(out.default_directory, make)) {
    // directory stays empty on this path, so a caller must look at refused before using it.
    out.refused = refused->why + refused->what_to_do;
    return out;
  }
  SettingsNaming named = cache_dir_named_by_settings(join_path(out.default_directory, "settings.json"));
  const std::optional<std::string>& configured = named.directory;
  out.warning = std::move(named.warning);
  const CacheDirChoice choice = choose_cache_dir(configured, out.default_directory, make);
  out.directory = choice.directory;
  if (choice.refused) {
    // Needs configured to hold a value. No earlier warning is lost, since
    // cache_dir_named_by_settings sets a warning or a directory, never both.
    out.warning = "the cache directory " + *configured + " was not used (" + *choice.refused +
                  "); using the application folder";
  }
  return out;
}

}  // namespace quillmoth::bridge
