// The bridge's own copy of the application's folder rules on Linux: the per-user
// application-data folder, the temporary folder and the application folder in them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::bridge {

// `base` and `name` joined with one "/" between them.
std::string join_path(std::string base, std::string_view name);

// $XDG_CONFIG_HOME when absolute, else $HOME/.config when $HOME is absolute, else the
// password database's home + "/.config"; none when no such folder can be named.
std::optional<std::string> roaming_app_data_dir();

// The temporary folder: $TMPDIR, $TMP, $TEMP or $TEMPDIR when it names an existing
// folder, else "/tmp".
std::string temp_dir();

// The application folder: the application-data folder (else the temporary folder)
// joined with "quillmoth-ai".
std::string app_folder();

}  // namespace quillmoth::bridge
