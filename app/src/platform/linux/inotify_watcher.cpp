// The watcher port on Linux: every watcher shares the factory's one inotify instance;
// a folder that gets no system watch (no instance, or the watch limit) is scanned, once
// for every watcher of it, on the factory's one scan thread.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/util/log.h"
#include "platform/directory_watcher.h"
#include "platform/linux/folder_scan.h"
#include "platform/linux/inotify_instance.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;
namespace {

// The factory's record of the first fallback to scans, shared with its watchers (which
// may outlive it); that fallback is logged, later ones only counted in.
class FallbackNote {
 public:
  void note(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (reason_) return;
    reason_ = reason;
    log::warn("watcher", "file watching fell back to periodic scans", {{"error", reason}});
  }
  std::optional<std::string> reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};


// The scans of the factory's folders that get no system watch: one scan of a folder for
// every watcher of it (the Codex history is watched by the monitor and the usage
// collector alike, and each scan of it stats thousands of files), on one thread for all.
// A folder is scanned at the shortest interval any of its watchers asked for.
class SharedScans {
 public:
  SharedScans()
      : scanner_([this](const fs::path& folder, ChangeNotice n) { deliver(folder, std::move(n)); },
                 kDefaultPollInterval, std::string(kWatchScanThreadName)) {}

  Status add(const std::shared_ptr<WatchClient>& client, const fs::path& folder, bool recursive,
             std::chrono::milliseconds interval) {
    std::vector<std::shared_ptr<WatchClient>> shallower;
    {
      std::lock_guard lock(mutex_);
      Folder& f = folders_[folder];
      // Scanned deeper from now on: the folder is scanned anew, and what changed in it
      // since its last look may go unreported to its other watchers.
      if (recursive && !f.recursive) {
        for (const Watcher& w : f.watchers) {
          if (auto c = w.client.lock()) shallower.push_back(std::move(c));
        }
      }
    }
    if (auto st = scanner_.add(folder, recursive, interval); !st) {
      std::lock_guard lock(mutex_);
      if (auto it = folders_.find(folder); it != folders_.end() && it->second.watchers.empty()) folders_.erase(it);
      return st;
    }
    {
      std::lock_guard lock(mutex_);
      Folder& f = folders_[folder];
      f.recursive = f.recursive || recursive;
      auto same = std::find_if(f.watchers.begin(), f.watchers.end(), [&](const Watcher& w) { return w.raw == client.get(); });
      if (same != f.watchers.end()) same->recursive = same->recursive || recursive;
      else f.watchers.push_back({client, client.get(), recursive});
    }
    for (const auto& c : shallower) {
      c->deliver({ChangeKind::any, {}, "the scanned folder was scanned anew", WatchFault::polling, folder});
    }
    return {};
  }

  // Every scan of `client`'s ends; a folder no other watcher has is scanned no more.
  void remove(const WatchClient& client) {
    std::vector<fs::path> unwatched;
    {
      std::lock_guard lock(mutex_);
      for (auto it = folders_.begin(); it != folders_.end();) {
        std::erase_if(it->second.watchers, [&](const Watcher& w) { return w.raw == &client; });
        if (it->second.watchers.empty()) {
          unwatched.push_back(it->first);
          it = folders_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const fs::path& folder : unwatched) scanner_.remove(folder);
  }

 private:
  struct Watcher {
    std::weak_ptr<WatchClient> client;
    const WatchClient* raw;
    bool recursive;
  };
  struct Folder {
    bool recursive = false;
    std::vector<Watcher> watchers;
  };

  // On the scan thread: a notice of `folder`'s scan to each of its watchers that wants it
  // (one that watches the folder alone hears nothing of the folders below it).
  void deliver(const fs::path& folder, ChangeNotice n) {
    std::vector<std::shared_ptr<WatchClient>> to;
    {
      std::lock_guard lock(mutex_);
      auto it = folders_.find(folder);
      if (it == folders_.end()) return;
      const bool below = !n.error && !n.paths.empty() && n.paths.front().parent_path() != folder;
      for (const Watcher& w : it->second.watchers) {
        if (below && !w.recursive) continue;
        if (auto c = w.client.lock()) to.push_back(std::move(c));
      }
      if (n.fault == WatchFault::lost) folders_.erase(it);
    }
    // Outside the lock: a watcher ending waits for its delivery, and then removes itself.
    for (std::size_t i = 0; i < to.size(); ++i) {
      if (i + 1 == to.size()) to[i]->deliver(std::move(n));
      else to[i]->deliver(n);
    }
  }

  std::mutex mutex_;
  std::map<fs::path, Folder> folders_;
  FolderScanner scanner_;  // last: its thread ends before the members it delivers to go
};

class SystemWatcher final : public DirectoryWatcher {
 public:
  SystemWatcher(std::shared_ptr<InotifyInstance> instance, std::shared_ptr<FallbackNote> note,
                std::shared_ptr<SharedScans> scans, ChangeCallback callback, std::chrono::milliseconds interval)
      : instance_(std::move(instance)),
        note_(std::move(note)),
        scans_(std::move(scans)),
        client_(std::make_shared<Client>(std::move(callback), interval, scans_)) {
    // The reader hands over a folder whose tree met the watch limit; it holds the client.
    client_->to_scans = [raw = client_.get(), note = note_](const fs::path& folder, bool recursive) {
      note->note("inotify watch limit reached (No space left on device)");
      std::lock_guard lock(raw->dispatch);
      if (raw->alive) (void)raw->scan(folder, recursive);
    };
  }

  ~SystemWatcher() override {
    client_->alive = false;
    // Waits for a notice being delivered; none is delivered after this.
    std::lock_guard lock(client_->dispatch);
    if (instance_) instance_->remove(*client_);
    scans_->remove(*client_);
  }

  Status watch(const fs::path& folder, bool recursive) override { return add(folder, recursive, true); }
  Status watch_entries(const fs::path& folder) override { return add(folder, false, false); }

  bool is_live(const fs::path& folder) const override { return instance_ && instance_->live(*client_, folder); }

 private:
  Status add(const fs::path& folder, bool recursive, bool contents) {
    if (instance_) {
      auto added = instance_->add(client_, folder, recursive, contents);
      if (!added) return fail(added.error());
      if (*added) return {};
      note_->note("inotify watch limit reached (No space left on device)");
    }
    std::lock_guard lock(client_->dispatch);
    return client_->scan(folder, recursive);
  }

  struct Client : WatchClient, std::enable_shared_from_this<Client> {
    Client(ChangeCallback cb, std::chrono::milliseconds every, const std::shared_ptr<SharedScans>& shared)
        : WatchClient(std::move(cb)), interval(every), scans(shared) {}
    // Under `dispatch`: the folder joins the factory's scans, shared with its other watchers.
    Status scan(const fs::path& folder, bool recursive) {
      auto held = scans.lock();
      if (!held) return fail("the watcher has ended");
      return held->add(shared_from_this(), folder, recursive, interval);
    }
    const std::chrono::milliseconds interval;
    // Not owned: the scan thread may hold the last reference to a client, and the scans
    // must not end on their own thread.
    const std::weak_ptr<SharedScans> scans;
  };

  std::shared_ptr<InotifyInstance> instance_;  // null: every folder is scanned
  std::shared_ptr<FallbackNote> note_;
  std::shared_ptr<SharedScans> scans_;
  std::shared_ptr<Client> client_;
};

class SystemWatchers final : public DirectoryWatcherFactory {
 public:
  Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback, std::chrono::milliseconds poll_interval,
                                                   std::string_view /*thread_name: the scans share one thread*/) override {
    std::shared_ptr<InotifyInstance> instance;
    {
      // Opened on first use; while the system gives none, every create tries again.
      std::lock_guard lock(mutex_);
      if (!instance_) {
        auto opened = InotifyInstance::open(kWatchReaderThreadName);
        if (opened) instance_ = std::move(*opened);
        else note_->note(opened.error().text());
      }
      instance = instance_;
    }
    if (poll_interval <= std::chrono::milliseconds::zero()) poll_interval = kDefaultPollInterval;
    return std::unique_ptr<DirectoryWatcher>(
        std::make_unique<SystemWatcher>(std::move(instance), note_, scans_, std::move(callback), poll_interval));
  }

  std::optional<std::string> fallback() const override { return note_->reason(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<InotifyInstance> instance_;
  std::shared_ptr<FallbackNote> note_ = std::make_shared<FallbackNote>();
  // Shared with the watchers, which may outlive the factory.
  std::shared_ptr<SharedScans> scans_ = std::make_shared<SharedScans>();
};

}  // namespace

std::shared_ptr<DirectoryWatcherFactory> make_system_directory_watchers() {
  return std::make_shared<SystemWatchers>();
}

}  // namespace quillmoth::platform
