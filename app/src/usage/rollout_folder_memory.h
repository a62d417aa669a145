// The rollout folders as the collector's scans last saw them: which sub-folders and
// rollout files each held, each folder's own stamp and each file's, so that a scan can
// trust the change notices for the files and list again only the folders that changed,
// and a scan without notices to trust passes on only the files that changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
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
  // Lists every folder under `root` (any depth) and looks at every rollout file in it,
  // appending to `changed` the recent ones (modified no more than 62 days before `now`,
  // or later) whose stamp is not the one remembered from the last look (all recent ones
  // when none is remembered); remembers each folder and file as it is now. True when a
  // recent rollout file is under `root`.
  bool walk_in_full(const std::filesystem::path& root, std::vector<FoundRollout>& changed,
                    std::chrono::system_clock::time_point now);

  // The same relying on the notices: a remembered folder whose stamp is unchanged is not
  // listed again, nor its files looked at (a notice tells of their changes); a folder
  // that changed or is new is listed, and of its files only the ones not seen there
  // before are looked at and, when recent, appended to `changed`. True when a file
  // remembered under `root` was recent when last looked at, or a new recent one came.
  bool walk_changed(const std::filesystem::path& root, std::vector<FoundRollout>& changed,
                    std::chrono::system_clock::time_point now);

 private:
  // A rollout file as last looked at, by a hash of its name (a history keeps tens of
  // thousands of them): its modification time, and a hash of its length and of the file
  // behind the name (two writes within one tick of the file clock share a time).
  struct File {
    std::uint64_t name = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t shape = 0;
    bool operator<(const File& other) const { return name < other.name; }
  };
  struct Folder {
    FileStamp stamp;
    std::vector<std::string> subfolders;  // full paths
    std::vector<File> files;              // sorted by name
  };
  struct Walk;
  void visit(const std::string& folder, Walk& walk);
  void forget_below(const std::string& folder);

  std::map<std::string, Folder> folders_;
};

}  // namespace quillmoth
