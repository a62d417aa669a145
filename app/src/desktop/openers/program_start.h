// Starting agent programs by name without a command shell: a search of PATH, a start
// that is never waited for, and the start of a command-line tool in a terminal window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quillmoth::openers {

// The program file a name stands for: a name with a "/" as it is when executable, else
// the first executable regular file of that name in the folders of `path_env`
// (":"-separated; empty entries are skipped, never the current folder). None when absent.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_env);

// Starts the program with exactly these arguments and lets it run on; false when it
// cannot be found or started. `path_env` defaults to $PATH.
bool spawn_program(platform::ProcessLauncher& launcher, std::string_view name, const std::vector<std::string>& args,
                   std::optional<std::string> path_env = std::nullopt);

// Starts a command-line tool in its own terminal window ("x-terminal-emulator -e tool
// args..."), the way a console program is started in a new console elsewhere.
bool start_in_terminal(platform::ProcessLauncher& launcher, std::string_view tool,
                       const std::vector<std::string>& args, std::optional<std::string> path_env = std::nullopt);

}  // namespace quillmoth::openers
