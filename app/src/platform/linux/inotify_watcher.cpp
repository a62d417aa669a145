// The watcher port on Linux: every watcher shares the factory's one inotify instance;
// a watcher whose folder gets no system watch (no instance, or the watch limit) scans it.
#include <algorithm>
#include <mutex>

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

class SystemWatcher final : public DirectoryWatcher {
 public:
  SystemWatcher(std::shared_ptr<InotifyInstance> instance, std::shared_ptr<FallbackNote> note, ChangeCallback callback,
                std::chrono::milliseconds interval, std::string_view thread_name)
      : instance_(std::move(instance)),
        note_(std::move(note)),
        client_(std::make_shared<Client>(std::move(callback), interval, std::string(thread_name))) {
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
    client_->scanner.reset();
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

  struct Client : WatchClient {
    Client(ChangeCallback cb, std::chrono::milliseconds every, std::string name)
        : WatchClient(std::move(cb)), interval(every), thread_name(std::move(name)) {}
    // Under `dispatch`: the scanner is made on first use and ends with the watcher.
    Status scan(const fs::path& folder, bool recursive) {
      if (!scanner) scanner = std::make_unique<FolderScanner>([this](ChangeNotice n) { deliver(std::move(n)); }, interval, thread_name);
      return scanner->add(folder, recursive);
    }
    const std::chrono::milliseconds interval;
    const std::string thread_name;
    std::unique_ptr<FolderScanner> scanner;
  };

  std::shared_ptr<InotifyInstance> instance_;  // null: every folder is scanned
  std::shared_ptr<FallbackNote> note_;
  std::shared_ptr<Client> client_;
};

class SystemWatchers final : public DirectoryWatcherFactory {
 public:
  Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback, std::chrono::milliseconds poll_interval,
                                                   std::string_view thread_name) override {
    std::shared_ptr<InotifyInstance> instance;
    {
      // Opened on first use; while the system gives none, every create tries again.
      std::lock_guard lock(mutex_);
      if (!instance_) {
        auto opened = InotifyInstance::open(kWatchReaderThreadName);
        if (opened) instance_ = std::move(*opened);
        else note_->note(opened.error());
      }
      instance = instance_;
    }
    if (poll_interval <= std::chrono::milliseconds::zero()) poll_interval = kDefaultPollInterval;
    return std::unique_ptr<DirectoryWatcher>(
        std::make_unique<SystemWatcher>(std::move(instance), note_, std::move(callback), poll_interval, thread_name));
  }

  std::optional<std::string> fallback() const override { return note_->reason(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<InotifyInstance> instance_;
  std::shared_ptr<FallbackNote> note_ = std::make_shared<FallbackNote>();
};

}  // namespace

std::shared_ptr<DirectoryWatcherFactory> make_system_directory_watchers() {
  return std::make_shared<SystemWatchers>();
}

}  // namespace quillmoth::platform
