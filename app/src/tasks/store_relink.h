// The task store's file gone while the application holds it open: the cache folder
// deleted ("rm -rf"), moved away, or another file put at the store's path. The open
// connection would go on writing into a file no later start opens ("tasks.sqlite
// (deleted)"), and every event stored meanwhile would be lost at the next start. Instead a
// store is opened at the path again as soon as its folder can be made, what the old file
// holds is brought over while it is still open, and the new store takes its place. A
// folder at the path that the cache-directory rule refuses (another user made one of the
// same name) is not used: the store goes where a start would keep it then, the
// application folder.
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
  // The path the store's file was gone from, when the store was opened elsewhere (in the
  // fallback folder), and why its folder was not used.
  std::optional<std::filesystem::path> gone_from;
  std::optional<std::string> refused;
};

// When the file of the store `state` holds is gone: finds where it goes (relink_place:
// its folder, made again when missing, or `fallback`, the application folder, when the
// rule refuses the folder or a file at the store's names), makes the inbox and logs
// beside it, brings the open store's content there (a whole copy when nothing stands
// there; added row by row to a store that does), opens it and puts it in the open one's
// place, all under the store lock, so no write falls between. None while the file is
// where it was. The error when no place may be used or the new store cannot be made:
// the open store then stays in use, and a later call tries again.
Result<std::optional<StoreRelink>> relink_gone_store(CollectorState& state, const std::filesystem::path& fallback);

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
  Result<std::optional<StoreRelink>> look(CollectorState& state, const std::filesystem::path& fallback,
                                          Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds settle_;
  std::optional<Clock::time_point> gone_since_;
};

// What the settings window and the panel say after a relink.
std::string store_relinked_notice(const StoreRelink& relink);

}  // namespace quillmoth
