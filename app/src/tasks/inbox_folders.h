// The inbox folders the inbox thread reads and their watch: the cache directory's, and the
// application folder's wherever the bridge may fall back to it; a watched folder that goes
// away or is replaced is noticed, and watched again once a folder is back at its path.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// Whether notice `n` of the inbox's watcher concerns `inboxes`: an error, a file in one
// of them, or an entry that is one of them or a folder above one (made, removed, moved,
// its rights changed). The watches above the inboxes see every other entry there too
// (the store's own files among them), which are none of the inbox's business.
bool concerns_inbox_folders(const platform::ChangeNotice& n, const std::vector<std::filesystem::path>& inboxes);
// Whether `n` (no error) is one of them or a folder above one coming or going: a reason
// to look at the folders at once.
bool moves_an_inbox_folder(const platform::ChangeNotice& n, const std::vector<std::filesystem::path>& inboxes);

// Whether the folder at inbox path `inbox` may be read: it is there and the folder rule
// trusts it (base/cache_dir_trust.h). A folder put in its place by someone else is not.
bool inbox_folder_trusted(const std::filesystem::path& inbox);

// How long after an inbox folder went or came back the folders are looked at often.
inline constexpr std::chrono::seconds kInboxFolderSettleTime{10};

// The watch over each inbox folder and which folder stands at each path. Above each it
// also watches a lookout, the folder that holds it (or, while it is missing, the nearest
// folder above it that exists), so that its coming and going bring notices rather than
// wait for a timed look. Used by one thread at a time; `notices` outlives it.
class InboxFolderWatch {
 public:
  InboxFolderWatch(std::vector<std::filesystem::path> inboxes, InboxNotices& notices);

  const std::vector<std::filesystem::path>& inboxes() const { return inboxes_; }

  // Adds the inbox folder `inbox` after the start (one the bridge writes into now): it is
  // watched at the next check, which gives it among the folders watched anew. False when
  // it is one of them already.
  bool add(const std::filesystem::path& inbox);
  // Leaves the added folder `inbox` unread (its watch ends when the watcher does; what it
  // still notices is no longer the inbox's) and clears what was said of it.
  void drop(const std::filesystem::path& inbox);

  // Watches every inbox folder (not recursively). Only a folder the folder rule trusts
  // (base/cache_dir_trust.h: the user's own, closed to others, on a path no one else can
  // change) is watched and read, then and at every check. One that cannot be watched now,
  // or is refused, is tried again at every check; the first (the cache folder's) is then
  // said gone or refused at once. Never fails: a path error while the application runs
  // ends nothing.
  Status start(platform::DirectoryWatcher& watcher);

  // Looks at each folder. A watched one that is gone, replaced by another folder or a
  // file, or cannot be looked at any more is logged ("inbox folder gone") and told through
  // the notices (the notice stays for the rest of the run: what was in it may be lost to
  // this run, the store with it); a folder at the path of one not watched is watched.
  // Gives the folders watched anew, which the caller drains: the bridge may have written
  // into one before its watch began. The lookouts follow.
  std::vector<std::filesystem::path> check(platform::DirectoryWatcher& watcher);

  // Whether notices can be trusted to tell of every folder coming or going, so that the
  // timed looks may be rare: every lookout is under a live watch, and no folder went or
  // came back in the last kInboxFolderSettleTime (the folder above one that went may be
  // going too, and the system tells of a folder's own removal only once nothing holds it
  // open any more, which may be never).
  bool notices_suffice(const platform::DirectoryWatcher& watcher) const;

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;  // with the mode: a folder given to another user, or opened to
    mode_t mode = 0;  // others, after its watch was set is judged again
    bool operator==(const Identity&) const = default;
    bool same_folder(const Identity& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct Folder {
    std::filesystem::path path;
    std::optional<Identity> watched;  // the folder the watch was set on
    bool watched_live = false;        // that watch was live when set
    std::filesystem::path lookout;    // the folder above watched for it, if any
    std::optional<Identity> lookout_watched;
    bool lookout_live = false;
    std::optional<std::string> refused;  // what the rule found at fault, told once
  };
  // The folder at `path` now, or why there is none.
  static Result<Identity> identity_of(const std::filesystem::path& path);
  bool try_watch(platform::DirectoryWatcher& watcher, Folder& folder);
  // Whether the folder at `folder`'s path may be read; a refusal is logged and told once.
  bool trusted(Folder& folder);
  // Watches the folder above `folder` that exists, unless that one is watched already.
  void follow_lookout(platform::DirectoryWatcher& watcher, Folder& folder);

  std::vector<std::filesystem::path> inboxes_;
  std::vector<Folder> folders_;
  std::chrono::steady_clock::time_point settled_at_{};  // no folder went or came since
  InboxNotices& notices_;
};

}  // namespace quillmoth
