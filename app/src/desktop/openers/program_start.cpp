/*
 * Finds a program file by name and starts it with a list of arguments, so no shell reads them.
 * start_in_terminal checks that the tool exists and then goes through spawn_program, which uses
 * find_program to get the file it hands to the launcher.
 */
#include "desktop/openers/program_start.h"

#include <unistd.h>

#include <cstdlib>

namespace quillmoth::openers {

namespace fs = std::filesystem;

namespace {
bool runnable(const fs::path& p) {
  std::error_code ec;
  // Folders usually carry the execute bit too, so access() alone would accept them. The error_code
  // form gives false for a missing path instead of throwing.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
std::string path_of_env(const std::optional<std::string>& path_env) {
  // A given value is used even when it is empty; $PATH is read only when none was given.
  if (path_env) return *path_env;
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}
}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (runnable(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  // With "/a::b:/c" the entries are "/a", "", "b" and "/c", and only "/a" and "/c" are searched.
  // The last entry sets `start` past the end, which stops the loop.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    // A relative entry would search the current folder: skip it.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / fs::path(name);
      if (runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool spawn_program(platform::ProcessLauncher& launcher, std::string_view name, const std::vector<std::string>& args,
                   std::optional<std::string> path_env) {
  auto program = find_program(name, path_of_env(path_env));
  if (!program) return false;
  platform::ProcessSpec spec{*program, args, true};
  auto child = launcher.start(spec);
  if (!child) return false;
  (*child)->close_stdin();
  return true;  // the child runs on and is reaped in the background
}

bool start_in_terminal(platform::ProcessLauncher& launcher, std::string_view tool,
                       const std::vector<std::string>& args, std::optional<std::string> path_env) {
  std::string path = path_of_env(path_env);
  // Checked first because the result below only tells whether the terminal started; a missing tool
  // would otherwise count as success.
  if (!find_program(tool, path)) return false;
  std::vector<std::string> all{"-e", std::string(tool)};
  all.insert(all.end(), args.begin(), args.end());
  return spawn_program(launcher, "x-terminal-emulator", all, path);
}

}  // namespace quillmoth::openers
