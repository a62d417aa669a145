// Sleeping until an agent shows up: a wait that ends once one of a set of paths exists,
// woken by folder notices rather than a timer, for the monitors and collectors of agents
// that are not (yet) installed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/notice_queue.h"
#include "platform/directory_watcher.h"

namespace quillmoth {

// The folder itself when it is one, else the nearest folder above it that is; empty when
// none is (a relative path whose first part is missing).
std::filesystem::path nearest_existing_folder(const std::filesystem::path& path);

// How often the gate looks when no folder can be watched (the watcher failed).
inline constexpr std::chrono::seconds kPresenceFallbackLook{10};

class PresenceGate {
 public:
  // `watchers` outlives the gate; `thread_name` names the thread of the gate's watcher.
  PresenceGate(std::vector<std::filesystem::path> wanted, platform::DirectoryWatcherFactory& watchers,
               std::string_view thread_name);
  PresenceGate(const PresenceGate&) = delete;
  PresenceGate& operator=(const PresenceGate&) = delete;

  // Whether one of the wanted paths exists (as anything).
  bool any_present() const;
  // Returns at once when one exists; else watches, not recursively, the nearest existing
  // folder of each wanted path and sleeps; every notice makes it look again (and move its
  // watches deeper as folders appear). While no watch can be set up (or there is no
  // folder to watch) it looks every kPresenceFallbackLook instead. True once a path
  // exists, false on a stop. The watches end when it returns.
  bool wait(std::stop_token stop);

 private:
  std::vector<std::filesystem::path> wanted_;
  platform::DirectoryWatcherFactory& watchers_;
  const std::string thread_name_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
};

}  // namespace quillmoth
