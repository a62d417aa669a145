// What the inbox has to tell the user while it runs: an inbox folder that went away, a
// disk too full to store events. The settings window shows the texts; each change is
// announced so that it reads them again.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth {

// Keys of the notices the inbox sets.
inline constexpr std::string_view kDiskFullNotice = "disk-full";
// The key of the notice for one inbox folder.
std::string inbox_folder_notice_key(const std::string& folder);

// The current notices, one text per key. Safe from any thread.
class InboxNotices {
 public:
  // `changed` runs (outside the lock) after every change of a text.
  explicit InboxNotices(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

  // Sets the notice of `key` to `text`, or clears it with none.
  void set(const std::string& key, std::optional<std::string> text);
  // The texts now, in the order of their keys.
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> texts_;
  std::function<void()> changed_;
};

// The notice for an inbox folder that is gone, was replaced or cannot be used any more
// while the application runs; `why` says which.
std::string inbox_folder_gone_notice(const std::string& folder, const std::string& why);
// The notice of a folder at an inbox's path that the folder rule refuses (`at`: what in
// it or above it someone else owns or can write): its files are not read.
std::string inbox_folder_refused_notice(const std::string& folder, const std::string& at);
// The notice for a full disk that keeps the inbox's events out of the store in
// `cache_dir`.
std::string disk_full_notice(const std::string& cache_dir);

}  // namespace quillmoth
