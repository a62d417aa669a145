// What the user is told when the start fails: the line on standard error (for a start
// from a terminal) and a blocking notice (for a start from a menu, where nobody sees the
// terminal), both naming the file or folder concerned and the notice also what to do.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/fatal_notice.h"

namespace quillmoth {

// The notice's title.
inline constexpr std::string_view kStartFailureTitle = "Quillmoth 无法启动";

// Why the start stopped. `error` is the text of the standard-error line; `advice` what
// the user can do about it (may be empty).
struct StartFailure {
  std::string error;
  std::string advice;
};

// Writes "error while running quillmoth-ai: " + error and a line break to `err`, then
// shows the notice: the error, a blank line and the advice. Gives the exit status, 1.
int report_start_failure(const StartFailure& failure, platform::FatalNotice& notice, std::ostream& err);

// The first path that stands where a folder is needed: of `dir`'s ancestors, `dir`
// itself, then dir/inbox, dir/inbox-failed and dir/logs, the first that exists and is no
// folder (a link is followed). None when every one is a folder or missing.
std::optional<std::filesystem::path> blocking_non_directory(const std::filesystem::path& dir);

// " (" + the blocking path + " 不是文件夹)" when one is found, else " (" + dir + ")", in
// full-width brackets: the part a folder failure's text adds so that it names the path.
std::string folder_failure_note(const std::filesystem::path& dir);

}  // namespace quillmoth
