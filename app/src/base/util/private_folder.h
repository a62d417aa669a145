// Folders and files that hold this user's data: the one check of whether a folder can be
// trusted with them (the user's own, a real folder, not open to other writers), and
// making folders and files private (0700 and 0600, whatever the umask).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/util/result.h"

namespace quillmoth {

// What lstat says about a folder: a link is not followed, so a link counts as
// not_a_folder.
enum class FolderTrust { own, missing, not_a_folder, other_owner, open_to_others };

// The permission bits that let another user plant or replace names in a folder.
inline constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

// `own` when `dir` is a folder (not a link to one) of the current user with none of
// `forbidden` in its mode; otherwise the first reason it is not.
FolderTrust folder_trust(const std::filesystem::path& dir, mode_t forbidden = kOthersMayWrite);

// Creates `dir` with its missing parents; each folder this call creates gets mode
// 0700. A `dir` that already existed keeps its mode unless `narrow_existing` (then a
// folder of the current user is set to 0700). The error is the system's text.
Status make_private_folder(const std::filesystem::path& dir, bool narrow_existing);

// The folders of `dir` that are missing made, from the top down, each 0700; 0 or the
// errno of the failure. `made_any`, when given, tells whether any was made.
int make_missing_private_folders(const std::filesystem::path& dir, bool* made_any = nullptr);

// Clears the group and other bits of an existing file of the current user (not
// followed through a link), which makes a data file 0600. Nothing happens for a missing file, a link or
// another user's file; the error is the system's text for a failing change.
Status narrow_file_to_owner(const std::filesystem::path& file);

}  // namespace quillmoth
