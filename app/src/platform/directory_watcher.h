// Change notices for folders, recursive or not, delivered to a callback on the
// watcher's own thread. Linux uses inotify; tests may push notices by hand.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_notice.h"
#include "base/util/result.h"

namespace quillmoth::platform {

// The notices are plain records of the base (base/change_notice.h), which queues them too.
using quillmoth::ChangeCallback;
using quillmoth::ChangeKind;
using quillmoth::ChangeNotice;

class DirectoryWatcher {
 public:
  // Stops watching; once it returns the callback is never called again.
  virtual ~DirectoryWatcher() = default;
  // Starts watching a folder. Recursive watches also cover folders created later
  // (their existing files are reported as `create`). Fails with the system's reason.
  virtual Status watch(const std::filesystem::path& folder, bool recursive) = 0;
};

class DirectoryWatcherFactory {
 public:
  virtual ~DirectoryWatcherFactory() = default;
  // Makes a watcher that delivers to `callback`. The interval matters only to
  // backends that poll; event-driven ones ignore it. A backend with a thread of its own
  // names it `thread_name` (the system keeps 15 bytes), which should tell the watcher's
  // owner apart from every other thread's.
  virtual Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback,
                                                           std::chrono::milliseconds poll_interval,
                                                           std::string_view thread_name) = 0;
};

// The real factory of this platform; the run sequence makes one and hands it down.
std::shared_ptr<DirectoryWatcherFactory> make_system_directory_watchers();

}  // namespace quillmoth::platform
