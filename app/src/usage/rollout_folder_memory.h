// The rollout folders as the collector's scans last saw them: which sub-folders and
// rollout files each held, and each folder's own stamp, so that a scan can trust the
// change notices for the files and list again only the folders that changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "usage/usage_collector.h"

namespace quillmoth {

// A rollout file a walk found recent: its path as the system spells it, and its stamp as
// the walk's look at it found it (the size, modification time and file behind the name).
struct FoundRollout {
  std::string path;
  FileStamp stamp;
};

class RolloutFolderMemory {
 public:
  // Lists every folder under `root` (any depth) and looks at every rollout file, as
  // collect_recent_rollout_files does, appending the recent ones to `recent`; remembers
  // each folder as it is now.
  void walk_in_full(const std::filesystem::path& root, std::vector<FoundRollout>& recent,
                    std::chrono::system_clock::time_point now);

  // The same relying on the notices: a remembered folder whose stamp is unchanged is not
  // listed again, nor its files looked at (a notice tells of their changes); a folder
  // that changed or is new is listed, and of its files only the ones not seen there
  // before are looked at and, when recent, appended to `recent`. True when a file
  // remembered under `root` was recent when last looked at, or a new recent one came.
  bool walk_changed(const std::filesystem::path& root, std::vector<FoundRollout>& recent,
                    std::chrono::system_clock::time_point now);

 private:
  struct Folder {
    FileStamp stamp;
    std::vector<std::string> subfolders;  // full paths
    // Rollout files, by a hash of their name, with the modification time they had when
    // looked at; sorted by the hash. (A history keeps tens of thousands of them.)
    std::vector<std::pair<std::uint64_t, std::int64_t>> files;
  };
  void visit(const std::string& folder, bool in_full, std::vector<FoundRollout>& recent,
             std::chrono::system_clock::time_point now, bool& any_recent);
  void forget_below(const std::string& folder);

  std::map<std::string, Folder> folders_;
};

}  // namespace quillmoth
