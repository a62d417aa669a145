// The application's one inotify instance: one reader thread dispatches every event to
// the watchers whose watches it belongs to; a folder watched twice has one watch for both.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/change_notice.h"
#include "base/service_thread.h"
#include "base/util/result.h"

namespace quillmoth::platform {

// What the instance (and a watcher's scans) deliver to: one watcher's callback, called one
// notice at a time and not at all once `alive` is false and `dispatch` was taken once.
struct WatchClient {
  explicit WatchClient(ChangeCallback cb) : callback(std::move(cb)) {}

  // Calls the callback unless the watcher is ending; waits while another notice of the
  // same watcher is being delivered.
  void deliver(ChangeNotice notice);

  ChangeCallback callback;
  std::recursive_timed_mutex dispatch;
  std::atomic<bool> alive{true};
  // Asked on the reader thread when a live watch of `folder` had to end because the
  // system's watch limit was reached: the watcher scans it from now on.
  std::function<void(const std::filesystem::path& folder, bool recursive)> to_scans;
};

class InotifyInstance {
 public:
  // Opens the instance and starts its reader thread (`thread_name`). Fails with the
  // system's reason ("Too many open files" when the user's instances are taken).
  static Result<std::shared_ptr<InotifyInstance>> open(std::string_view thread_name);
  ~InotifyInstance();

  // Watches `folder` (and, when `recursive`, every folder below it, now and later) for
  // `client`. False when the system's watch limit was reached (nothing is left watched for
  // it); an error with the system's reason when `folder` cannot be watched at all.
  // With `contents` false only the entries of the folders are reported (what is created,
  // removed or renamed in them, and the folders themselves going), not writes to files.
  Result<bool> add(const std::shared_ptr<WatchClient>& client, const std::filesystem::path& folder, bool recursive,
                   bool contents = true);
  // Ends every watch of `client`; a watch that another client shares stays.
  void remove(const WatchClient& client);
  // Whether `folder` (as given to add()) is watched live for `client`.
  bool live(const WatchClient& client, const std::filesystem::path& folder) const;

  InotifyInstance(int inotify_fd, int wake_fd);

 private:
  // One client's watch of one folder given to add() (its `top`), for one system watch.
  struct Key {
    const WatchClient* client;
    std::filesystem::path top;
    auto operator<=>(const Key&) const = default;
  };
  struct Sub {
    std::filesystem::path path;  // the folder of the system watch, as this client reached it
    bool recursive = false;
    bool contents = false;  // writes to the folder's files are wanted too
  };
  struct Delivery {
    std::shared_ptr<WatchClient> client;
    ChangeNotice notice;
    // A top folder the client scans from now on, handed over before the notice that says
    // so: what changes after the owner heard of it is in the scans.
    std::optional<std::pair<std::filesystem::path, bool>> scan_first;
  };
  struct Batch {
    std::vector<Delivery> deliveries;
  };

  void run();
  void handle(const ::inotify_event& ev, Batch& out);
  void handle_folder_events(int wd, const ::inotify_event& ev, Batch& out);
  // Adds the system watch of `path` and, for a recursive top, of every folder below it;
  // files found are added to `existing` when given. 0 or the errno of the top's watch;
  // ENOSPC when the watch limit was met anywhere.
  int add_tree_locked(const Key& key, const std::filesystem::path& path, bool recursive, bool contents,
                      std::vector<std::filesystem::path>* existing);
  void subscribe_locked(int wd, const Key& key, const std::filesystem::path& path, bool recursive, bool contents);
  // Ends `key`'s watches of `path` and of everything below it (all of them when empty).
  void drop_locked(const Key& key, const std::filesystem::path& under = {});
  void release_locked(int wd);

  const int fd_;
  const int wake_fd_;
  mutable std::mutex mutex_;
  std::map<int, std::map<Key, Sub>> watches_;  // wd → who uses it; the size is its refcount
  std::map<const WatchClient*, std::weak_ptr<WatchClient>> clients_;
  std::map<Key, bool> tops_;                   // the live tops and whether recursive
  ServiceThread thread_;                       // last: it ends before the members it reads go
};

}  // namespace quillmoth::platform
