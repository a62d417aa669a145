/*
 * Waits for one of several paths by watching the nearest folders that exist. Each round looks for
 * the paths first, then compares the folders to watch with those watched, and sleeps on the notice
 * queue only when they agree or watching failed. With only /u present, a wait for /u/a/f watches
 * /u, then /u/a once that appears.
 */
#include "seams/presence_gate.h"

#include <system_error>

namespace quillmoth {
namespace fs = std::filesystem;

fs::path nearest_existing_folder(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    // A root is its own parent, so without this the loop would not end when the root is no folder.
    if (p == p.parent_path()) break;
  }
  return {};
}

PresenceGate::PresenceGate(std::vector<fs::path> wanted, platform::DirectoryWatcherFactory& watchers,
                           std::string_view thread_name)
    : wanted_(std::move(wanted)), watchers_(watchers), thread_name_(thread_name) {}

bool PresenceGate::any_present() const {
  for (const fs::path& p : wanted_) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
  }
  return false;
}

bool PresenceGate::wait(std::stop_token stop) {
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  std::set<fs::path> watched;
  while (!stop.stop_requested()) {
    if (any_present()) return true;
    std::set<fs::path> targets;
    // Paths below the same existing folder share one watch, as the set drops duplicates.
    for (const fs::path& p : wanted_) {
      fs::path folder = nearest_existing_folder(p);
      if (!folder.empty()) targets.insert(std::move(folder));
    }
    if (targets != watched || !watcher) {
      // The new watches replace the old ones; a folder made meanwhile is seen by the
      // look that follows them.
      watcher.reset();
      watched.clear();
      auto created = watchers_.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), thread_name_);
      if (created) {
        bool all = true;
        for (const fs::path& t : targets) all = all && (*created)->watch(t, false).has_value();
        if (all) {
          watcher = std::move(*created);
          watched = std::move(targets);
          continue;
        }
      }
      // No watch could be set up: the timed look below, not another try at once.
    }
    std::optional<NoticeQueue::TimePoint> deadline;
    // With working watches there is no deadline, and only a notice or a stop ends the sleep.
    if (!watcher || watched.empty()) deadline = NoticeQueue::TimePoint::clock::now() + kPresenceFallbackLook;
    (void)queue_->pop(stop, deadline);
  }
  return false;
}

}  // namespace quillmoth
