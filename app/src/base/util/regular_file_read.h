// Reading a file another program owns (an agent's settings, hooks, prompts, skills): only
// a regular file, opened without waiting, and no larger than a bound known before reading.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/util/result.h"
#include "base/util/unique_fd.h"

namespace quillmoth {

// The bound for an agent's configuration files (settings.json, config.toml, .env,
// hooks.json, auth.json, SKILL.md): far above any real one, small enough to hold.
inline constexpr std::uintmax_t kMaxAgentConfigBytes = std::uintmax_t{8} << 20;

enum class FileReadFailure {
  missing,      // nothing at the path (ENOENT, a link to nothing included)
  not_regular,  // a named pipe, device, socket: refused unread
  too_large,    // larger than the bound: refused unread
  system,       // the open, fstat or read failed otherwise (a folder is EISDIR)
};

struct FileReadError {
  FileReadFailure kind = FileReadFailure::system;
  int error_number = 0;  // errno for missing and system, 0 otherwise
  // Why, without the file's name: the C library's text for missing and system
  // ("No such file or directory"), a Chinese sentence for the refusals.
  std::string reason;
};

// The failure as an Error after `context`: a missing file or a system failure through
// Error::from_errno in `words` (of the number's kind), a refusal (not a regular file, too
// large) its sentence, of kind refused.
Error read_failure(const FileReadError& error, std::string_view context = {}, ErrnoWords words = ErrnoWords::system);

// Opens the regular file at `path` for reading (links followed) without waiting, by the
// rules of read_regular_file below, and gives the descriptor and the file's size; the same
// failures, a socket included (whose open fails with ENXIO, read as what stands there).
// For a reader that takes the file in parts (a log read line by line).
struct OpenedRegularFile {
  UniqueFd fd;
  std::uintmax_t size = 0;
};
std::expected<OpenedRegularFile, FileReadError> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path` (symbolic links followed: a dotfile
// manager's link to a regular file reads as that file). Opens with O_NONBLOCK, so a named
// pipe never blocks the caller, and checks the opened descriptor: anything but a regular
// file fails as not_regular ("不是普通文件（命名管道），已拒绝读取"), a folder as system
// EISDIR, and a file larger than `max_bytes` as too_large ("文件大小为 140.0 MB，超过
// {kind_name}的上限 8 MB；请缩减该文件后重试。") before any byte is read; a file that grows
// past the bound while it is read fails the same way. Safe on any thread.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::uintmax_t max_bytes = kMaxAgentConfigBytes,
                                                            std::string_view kind_name = "配置文件");

}  // namespace quillmoth
