// Listing one folder so that an entry the system cannot read is passed over and the
// listing goes on, unlike std::filesystem::directory_iterator, which ends at the first
// read error.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth {

// One entry: its full path and whether the system reports it as a folder or as a regular
// file (a link counts as what it points to, as std::filesystem::is_directory and
// is_regular_file see it).
struct DirectoryEntry {
  std::filesystem::path path;
  bool is_directory = false;
  bool is_regular_file = false;
};

// What one read step of a folder gives: an entry, an error for one entry, or the end.
struct DirectoryRead {
  enum class Kind { entry, error, end } kind = Kind::end;
  std::string name;      // for an entry
  unsigned char type = DT_UNKNOWN;  // the d_type the system gave, for an entry
};

// After this many read errors in a row the folder counts as unreadable from there on
// (a failing disk would otherwise repeat its error for ever).
inline constexpr std::size_t kMaxDirectoryReadErrorsInARow = 64;

// Runs `read` until it gives the end, collecting the entries of `folder` ("." and ".."
// left out) and passing over each error, so the entries after a bad one still come.
// Stops early after kMaxDirectoryReadErrorsInARow errors in a row.
std::vector<DirectoryEntry> collect_directory_entries(const std::filesystem::path& folder,
                                                      const std::function<DirectoryRead()>& read);

// The entries of `folder` in the order the system lists them, errors of single entries
// passed over; fails with the system's text only when the folder cannot be opened.
Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& folder);

// An entry as list_directory_text gives it: the full path as plain text (`folder`, "/",
// the entry's name) and its name's offset in it.
struct DirectoryEntryText {
  std::string path;
  std::size_t name_at = 0;
  bool is_directory = false;
  bool is_regular_file = false;
  std::string_view name() const { return std::string_view(path).substr(name_at); }
};

// The order std::filesystem::path gives two paths, part by part, for paths as listings
// spell them (no "." parts, no doubled or trailing separators): the separator sorts
// before every other byte.
bool path_text_less(std::string_view a, std::string_view b);

// Reads the open folder `folder_fd` (the descriptor stays the caller's) from its start,
// handing `each` every entry's name and the d_type the system gave, "." and ".." left
// out and errors of single entries passed over as list_directory does: for a walk that
// asks the system about the entries through the open folder rather than by their paths.
// Fails with the system's text only when the folder cannot be read.
Status for_each_directory_name(int folder_fd, const std::function<void(std::string_view name, unsigned char type)>& each);
// The same for the folder at `folder`.
Status for_each_directory_name(const std::filesystem::path& folder,
                               const std::function<void(std::string_view name, unsigned char type)>& each);

// list_directory for a folder of many thousands of files: the same entries, each path
// one string instead of a path object whose parts are allocated apart.
Result<std::vector<DirectoryEntryText>> list_directory_text(const std::string& folder);

}  // namespace quillmoth
