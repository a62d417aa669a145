// Replacing a file without ever leaving it half-written: write a temporary file in the
// same folder, flush it to disk, keep the old file's permission bits, rename it over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmoth {

struct AtomicWriteOptions {
  // Name of the temporary file inside the target's folder; when empty,
  // ".<name>.quillmoth-<uuid>.tmp" is used.
  std::string temp_name;
  // Mode for a file that does not exist yet; an existing file keeps its own mode.
  std::optional<std::filesystem::perms> new_file_mode;
  // Create missing parent folders first.
  bool create_parents = true;
};

// Writes `bytes` to `target` through a temporary file and rename. On any failure the
// old file is untouched and the temporary file removed; the error names the reason.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteOptions& options = {});

// Reads a whole file; the error carries the system's reason.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quillmoth
