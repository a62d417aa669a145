// Atomic writes (see atomic_file.h) whose file ends with a given mode whether it existed
// or not, for files that receive a key or token and must not keep the 0644 they had; and
// the clean-up of what killed writes left behind.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/util/atomic_file.h"

namespace quillmoth {

// How old a leftover temporary file must be before a later write removes it: a write in
// progress is younger.
inline constexpr std::chrono::seconds kStaleTempAge{10};

// Whether `name` has the shape of a default temporary file: ".<name>.quillmoth-<uuid>.tmp".
bool is_quillmoth_temp_name(std::string_view name);

// Removes from `dir` the regular files (never links or folders) owned by this user whose
// names pass is_quillmoth_temp_name and whose last change lies more than kStaleTempAge
// before `now`. Gives how many went; failures are passed over. Every atomic write runs it
// on its folder first.
int remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// As write_file_atomically_staged, the file ending with `mode` (the temporary file has it
// before the rename, so the content is never readable by others).
std::expected<void, AtomicWriteError> write_file_atomically_with_mode(const std::filesystem::path& target,
                                                                      std::string_view bytes,
                                                                      const AtomicWriteOptions& options,
                                                                      std::filesystem::perms mode);

// write_file_atomically with mode 0600 at the end.
Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

}  // namespace quillmoth
