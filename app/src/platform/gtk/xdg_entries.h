// Desktop-entry files of the freedesktop standards: the autostart entry that starts the
// program at login and the entry that makes it the handler of its deep-link scheme.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform::gtk {

// The per-user configuration and data folders ($XDG_CONFIG_HOME / $XDG_DATA_HOME when
// absolute, else under $HOME), read fresh on every call.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();

// The running program's own path (/proc/self/exe).
Result<std::filesystem::path> own_program_path();

// Quotes one argument of an Exec line: always in double quotes, with `"`, `` ` ``, `$`
// and `\` escaped, and `%` doubled, so no path can add arguments or field codes.
std::string quote_exec_argument(std::string_view arg);

// "<config>/autostart/<identifier>.desktop".
std::filesystem::path autostart_entry_path(std::string_view identifier);

// Writes (atomically) or removes the autostart entry that starts `program` with `args`.
Status write_autostart_entry(std::string_view identifier, std::string_view name,
                             const std::filesystem::path& program, const std::vector<std::string>& args);
Status remove_autostart_entry(std::string_view identifier);
// True when the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
Result<bool> autostart_entry_enabled(std::string_view identifier);

// Writes "<data>/applications/<package>.desktop" declaring `program` as the handler of
// x-scheme-handler/<scheme> for each scheme, and makes it the default handler in
// "<config>/mimeapps.list", keeping every other line of that file.
Status register_scheme_handler(std::string_view package_name, std::string_view name,
                               const std::filesystem::path& program, const std::vector<std::string>& schemes);

}  // namespace quillmoth::platform::gtk
