// Replacing a file without ever leaving it half-written: write a temporary file in the
// same folder, flush it to disk, keep the old file's permission bits, rename it over.
// A symbolic link (a dotfile manager's) is written through: the file it points to is
// replaced and the link stays. Each write first removes what killed writes left in the
// folder (remove_stale_temp_files in private_write.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth {

struct AtomicWriteOptions {
  // Name of the temporary file inside the target's folder; when empty,
  // ".<name>.quillmoth-<uuid>.tmp" is used.
  std::string temp_name;
  // Mode for a file that does not exist yet (0600 when none: the user's data is the
  // user's alone unless another program must read it); an existing file keeps its own.
  std::optional<std::filesystem::perms> new_file_mode;
  // Create missing parent folders first, each 0700 whatever the umask.
  bool create_parents = true;
};

// Where an atomic write stopped: before the temporary file existed (links, folders, the
// old file's mode), while writing and flushing the temporary file, or at the rename.
enum class AtomicWriteStage { prepare, temp_file, replace };

struct AtomicWriteError {
  AtomicWriteStage stage = AtomicWriteStage::prepare;
  int error_number = 0;     // the system's errno (0 when the failure had none)
  Error error;              // the failure, of the number's kind
  bool target_existed = false;  // a file stood at the (resolved) target before the write
};

// As write_file_atomically, telling at which stage a failure happened, for callers whose
// messages differ by stage.
std::expected<void, AtomicWriteError> write_file_atomically_staged(const std::filesystem::path& target,
                                                                   std::string_view bytes,
                                                                   const AtomicWriteOptions& options = {});

// Writes `bytes` to `target` through a temporary file and rename. When `target` is a
// symbolic link (or a chain of them), the file at the end of the links is the one
// replaced, with the temporary file in that file's folder, and the links stay as they
// are; a link to nothing yet creates its target. On any failure the old file is
// untouched and the temporary file removed; the error names the reason.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// The file a write to `path` replaces: `path` itself, or, while it is a symbolic link,
// what the link names (a relative link read from the link's folder). Fails with the
// system's text for a link that cannot be read or a chain of more than 40 links.
Result<std::filesystem::path> resolve_write_target(const std::filesystem::path& path);

// Reads a whole file; the error carries the system's reason.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads a whole file; the error is the errno of the open or read that failed, for
// callers whose texts spell the reason their own way.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path);

}  // namespace quillmoth
