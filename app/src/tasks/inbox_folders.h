// The inbox folders the inbox thread reads and their watch: the cache directory's, and the
// application folder's wherever the bridge may fall back to it; a watched folder that goes
// away or is replaced is noticed, and watched again once a folder is back at its path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/util/result.h"
#include "platform/directory_watcher.h"
#include "tasks/inbox_notices.h"

namespace quillmoth {

// The inbox folders of the cache directory `cache_dir` and of the application folder
// `app_dir`, in that order; one when both are the same folder. The bridge writes into the
// first, and into the second when it cannot write into the first.
std::vector<std::filesystem::path> inbox_folders_of(const std::filesystem::path& cache_dir,
                                                    const std::filesystem::path& app_dir);

// The cache directory whose inbox holds `file` (its folder's parent): where "inbox-failed"
// is for it.
std::filesystem::path inbox_home_of(const std::filesystem::path& file);

// The watch over each inbox folder and which folder stands at each path. Used by one
// thread at a time; `notices` outlives it.
class InboxFolderWatch {
 public:
  InboxFolderWatch(std::vector<std::filesystem::path> inboxes, InboxNotices& notices);

  const std::vector<std::filesystem::path>& inboxes() const { return inboxes_; }

  // Watches every inbox folder (not recursively). The first must be watched: its failure
  // is given. Another that cannot be watched now is tried again at every check.
  Status start(platform::DirectoryWatcher& watcher);

  // Looks at each folder. A watched one that is gone, replaced by another folder or a
  // file, or cannot be looked at any more is logged ("inbox folder gone") and told through
  // the notices (the notice stays for the rest of the run: what was in it may be lost to
  // this run, the store with it); a folder at the path of one not watched is watched.
  // Gives the folders watched anew, which the caller drains: the bridge may have written
  // into one before its watch began.
  std::vector<std::filesystem::path> check(platform::DirectoryWatcher& watcher);

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Folder {
    std::filesystem::path path;
    std::optional<Identity> watched;  // the folder the watch was set on
  };
  // The folder at `path` now, or why there is none.
  static Result<Identity> identity_of(const std::filesystem::path& path);
  bool try_watch(platform::DirectoryWatcher& watcher, Folder& folder);

  std::vector<std::filesystem::path> inboxes_;
  std::vector<Folder> folders_;
  InboxNotices& notices_;
};

}  // namespace quillmoth
