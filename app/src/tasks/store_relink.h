// The task store's file gone while the application holds it open: the cache folder
// deleted ("rm -rf"), moved away, or another file put at the store's path. The open
// connection would go on writing into a file no later start opens ("tasks.sqlite
// (deleted)"), and every event stored meanwhile would be lost at the next start. Instead a
// store is opened at the path again as soon as its folder can be made, what the old file
// holds is brought over while it is still open, and the new store takes its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"
#include "store/task_store.h"

namespace quillmoth {

class CollectorState;

// The key of the notice that tells of a store opened again.
inline constexpr std::string_view kStoreRelinkedNotice = "store-relinked";

// Whether the file `store` was opened on is no longer at its path: removed (no link left
// to it), moved away, or another file there (SQLite's own look: the path's inode is not
// the open file's). False for a store without a file of its own.
bool store_file_gone(TaskStore& store);

struct StoreRelink {
  std::filesystem::path path;  // where the store was opened again
  bool merged = false;         // another store stood at the path: the old one's rows were added to it
  std::int64_t tasks = 0;      // the tasks the store at the path holds now
};

// When the file of the store `state` holds is gone: makes its folder again (with the
// inbox and logs beside), brings the open store's content to its path (a whole copy when
// nothing stands there; added row by row to a store that does), opens it and puts it in
// the open one's place, all under the store lock, so no write falls between. None while
// the file is where it was. The error when the folder or the new store cannot be made:
// the open store then stays in use, and a later call tries again.
Result<std::optional<StoreRelink>> relink_gone_store(CollectorState& state);

// How long the store's file must have been gone before it is opened again: a removal
// under way ("rm -rf" of the cache folder) is over by then, and is not made to fail by a
// file made inside the folder it is removing.
inline constexpr std::chrono::milliseconds kStoreRelinkSettle{2000};

// The looks of one thread at the store: relink_gone_store once the file has been gone
// for `settle` (what is stored meanwhile goes into the open file, and comes along).
class StoreRelinker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StoreRelinker(std::chrono::milliseconds settle = kStoreRelinkSettle) : settle_(settle) {}
  Result<std::optional<StoreRelink>> look(CollectorState& state, Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds settle_;
  std::optional<Clock::time_point> gone_since_;
};

// What the settings window and the panel say after a relink.
std::string store_relinked_notice(const StoreRelink& relink);

}  // namespace quillmoth
