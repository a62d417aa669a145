// Placing a skill folder into an agent's skill folder and taking it out again: the
// recursive copy, the link-or-copy placement (a directory symbolic link to the
// repository folder, or a full copy moved into place in one step), and the removal.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/util/result.h"

namespace quillmoth::workbench::skills {

inline constexpr const char* kSyncLink = "link";
inline constexpr const char* kSyncCopy = "copy";

// How a copy treats what differs between the repository copy and the install copy.
struct CopyRules {
  const char* mkdir_failed = "无法创建目录：{}";
  // Empty: links inside the source are left out; otherwise the copy stops with this text.
  const char* link_refused = "";
};

// Copies the folder `source` into `destination` (created with its parents; files of the
// same name there are replaced, others kept). Links inside the source are skipped (or
// refused, by `rules`). The first failure ends the copy with its text; what was copied
// stays.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const CopyRules& rules = {});

// Makes a directory link at `target` pointing to `source`; the error code on failure.
using LinkMaker = std::function<std::error_code(const std::filesystem::path& source, const std::filesystem::path& target)>;
std::error_code make_directory_link(const std::filesystem::path& source, const std::filesystem::path& target);

// Puts an entry for the repository folder `source` at `target`: a link when `make_link`
// succeeds and a link then stands there ("link"), else a full copy built in a temporary
// folder beside the target and moved into place without replacing anything ("copy").
// Anything already at `target`, a dangling link included, is never replaced.
Result<std::string> link_skill_to_app(const std::filesystem::path& source, const std::filesystem::path& target,
                                      const LinkMaker& make_link = make_directory_link);

// Removes the entry at `target`: a link loses only the link; a real folder is removed
// with its contents (links inside removed as links); a plain file is refused. Nothing
// there is success.
Status unlink_skill_from_app(const std::filesystem::path& target);

// Fills the "{}" of a message with `value`.
std::string with_value(const char* message, const std::string& value);
// The same with the text of `cause`, of its kind.
Error with_cause(const char* message, const Error& cause);

}  // namespace quillmoth::workbench::skills
