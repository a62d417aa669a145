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

#include "base/util/result.h"

namespace quillmoth::platform {

enum class ChangeKind {
  any,          // the facility could not tell
  create,       // a name appeared (the file may still be empty or half-written)
  modify,       // data was written (the writer may still be writing)
  close_write,  // a writer closed the file after writing: its content is complete
  rename_to,    // a file was renamed or moved to this name
  rename_from,  // a file was renamed or moved away from this name
  remove,       // a name disappeared
  access,       // read or opened without a change
  other,        // metadata and the like
};

// One notice: a kind with its paths, or an error (then kind is `any` and paths empty).
struct ChangeNotice {
  ChangeKind kind = ChangeKind::any;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
};

// Called on the watcher's thread, one notice at a time, in the order they happen.
// The callback must not block for long; destroying the watcher stops the calls.
using ChangeCallback = std::function<void(ChangeNotice)>;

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
