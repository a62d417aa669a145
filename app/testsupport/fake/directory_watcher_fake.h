// A watcher factory for tests: records the watched folders and lets the test push
// notices to the callback by hand.
#pragma once

#include <mutex>

#include "platform/directory_watcher.h"

namespace quillmoth::platform {

class FakeDirectoryWatchers final : public DirectoryWatcherFactory {
 public:
  std::optional<std::string> create_error;
  std::optional<std::string> watch_error;
  // What fallback() tells; set it to play a run whose watches fell back to scans.
  std::optional<std::string> fallback_reason;
  // What is_live() tells of every watched folder.
  bool live = true;

  std::optional<std::string> fallback() const override {
    std::lock_guard lock(mutex_);
    return fallback_reason;
  }

  Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback, std::chrono::milliseconds,
                                                   std::string_view thread_name) override {
    std::lock_guard lock(mutex_);
    thread_names_.emplace_back(thread_name);
    if (create_error) return fail(*create_error);
    callback_ = std::move(callback);
    auto watcher = std::make_unique<Watcher>(this);
    current_ = watcher.get();
    return std::unique_ptr<DirectoryWatcher>(std::move(watcher));
  }

  // Delivers a notice to the last watcher's callback, on the caller's thread.
  void push(ChangeNotice notice) {
    ChangeCallback cb;
    {
      std::lock_guard lock(mutex_);
      cb = callback_;
    }
    if (cb) cb(std::move(notice));
  }

  // The thread name of every create() call, in order (failed ones too).
  std::vector<std::string> thread_names() const {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

  std::vector<std::pair<std::filesystem::path, bool>> watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
  }

 private:
  class Watcher final : public DirectoryWatcher {
   public:
    explicit Watcher(FakeDirectoryWatchers* owner) : owner_(owner) {}
    ~Watcher() override {
      std::lock_guard lock(owner_->mutex_);
      // A watcher replaced by a newer one leaves the newer one's callback alone.
      if (owner_->current_ != this) return;
      owner_->callback_ = nullptr;
      owner_->current_ = nullptr;
    }
    Status watch(const std::filesystem::path& folder, bool recursive) override {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->watch_error) return fail(*owner_->watch_error);
      owner_->watched_.emplace_back(folder, recursive);
      return {};
    }
    bool is_live(const std::filesystem::path& folder) const override {
      std::lock_guard lock(owner_->mutex_);
      if (!owner_->live) return false;
      for (const auto& [f, r] : owner_->watched_) {
        if (f == folder) return true;
      }
      return false;
    }

   private:
    FakeDirectoryWatchers* owner_;
  };

  mutable std::mutex mutex_;
  ChangeCallback callback_;
  const Watcher* current_ = nullptr;
  std::vector<std::pair<std::filesystem::path, bool>> watched_;
  std::vector<std::string> thread_names_;
};

}  // namespace quillmoth::platform
