// The few file-system calls the skills code needs beyond std::filesystem: link checks
// that never follow the path, a rename that never replaces, a folder removal that
// refuses a plain file, safe joins of names, and the error texts of failed calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/util/result.h"

namespace quillmoth::workbench::skills {

// True when `p` itself (not followed) is a symbolic link, dangling ones included; false
// when it cannot be examined.
bool is_link(const std::filesystem::path& p);

// True when `p` resolves (following links) to something.
bool resolves(const std::filesystem::path& p);

// A failed system call in the words "Description (os error N)", of its number's kind, put
// for the "{}" of `message`.
Error system_failure(const char* message, const std::error_code& ec);
Error system_failure(const char* message, int err);

// Moves `from` to `to` in one step and never replaces anything standing at `to` (an
// empty folder or a dangling link included); fails with the system's text.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the folder `p` with everything in it; links inside are removed as links and
// never followed. A plain file or a link at `p` is refused ("Not a directory"). Fails
// with the system's text.
Status remove_folder_tree(const std::filesystem::path& p);

// True when `name` may name one entry directly inside a folder: not empty, not "." or
// "..", no separator and no NUL. Every name that becomes a path below a folder passes this.
bool is_plain_entry_name(std::string_view name);

// True when `inner` (resolved as far as it exists) is `outer` or lies below it.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when every file and folder below `a` (links left out) is present below `b` with
// the same bytes; `a` and `b` being one folder counts as false, since removing one would
// remove the other.
bool tree_contained_in(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmoth::workbench::skills
