// A change notice of a watched folder: what happened to which paths, or why the watch
// failed. A directory watcher (platform/directory_watcher.h) makes them; services queue them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmoth {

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

// What an error notice means for the owner of the watch (see platform/directory_watcher.h).
enum class WatchFault {
  none,      // not told: treat it as `overflow`
  overflow,  // notices were dropped: anything under the watcher's folders may have changed
  lost,      // the watch of `folder` ended (deleted or moved away): no more notices for it
  polling,   // `folder` is scanned periodically from now on; notices may have been missed
  failed,    // the watcher broke down: no more notices for any of its folders
};

// One notice: a kind with its paths, or an error (then kind is `any` and paths empty).
struct ChangeNotice {
  ChangeKind kind = ChangeKind::any;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
  // With an error: what it means, and the folder (as given to watch()) it concerns;
  // empty when it concerns every folder of the watcher.
  WatchFault fault = WatchFault::none;
  std::filesystem::path folder;
};

// Called on the watcher's thread, one notice at a time, in the order they happen.
// The callback must not block for long; destroying the watcher stops the calls.
using ChangeCallback = std::function<void(ChangeNotice)>;

}  // namespace quillmoth
