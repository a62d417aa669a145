// Moving the cache directory's stores into a new folder for the settings update: one move
// at a time, on the calling (pool) thread, without the store lock held for its length,
// and told to every window as "cache-move-progress" while it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "usage/store_copy.h"

namespace quillmoth {

class AppHandle;

// The refusal of a second cache-directory change while a move runs.
inline constexpr std::string_view kMoveRunningText = "缓存目录正在迁移，请等这次迁移完成后再应用。";

// The right to change the cache directory, held by one settings update at a time from
// before its move until its settings are saved.
class CacheMoveTicket {
 public:
  // None while another update holds it.
  static std::optional<CacheMoveTicket> claim();
  CacheMoveTicket(CacheMoveTicket&& o) noexcept : held_(o.held_) { o.held_ = false; }
  CacheMoveTicket(const CacheMoveTicket&) = delete;
  CacheMoveTicket& operator=(const CacheMoveTicket&) = delete;
  CacheMoveTicket& operator=(CacheMoveTicket&& o) noexcept;
  ~CacheMoveTicket();

 private:
  CacheMoveTicket() = default;
  bool held_ = true;
};

// The payload of "cache-move-progress": {"done", "total", "unit" ("bytes" or "rows"),
// "finished"}.
OrderedJson cache_move_progress_json(const StoreCopyProgress& p, bool finished);

// Copies the task store (from its file, through a connection of its own) and then the
// other cache files (copy_cache_files) into `target`, for the holder of the ticket: from
// `in_use` while the cache-directory rule trusts it, from the application folder (where
// they went) when another user's folder now stands at its name. A store whose file went
// away is first opened where it belongs now (relink_gone_store), and the user told.
// Refused with "任务缓存尚未初始化。" before the store is open. The store lock is taken
// only to learn the store's file. Progress goes out at most every 100 ms, and once more,
// finished, at the end whatever the outcome.
Status move_cache_stores(AppHandle& app, const std::filesystem::path& in_use, const std::filesystem::path& target);

// At the first start on a new cache directory: the event files that still wait in the
// inbox of the old one (written there by hooks just before the move was saved, not read
// before the restart) are moved into the new inbox, where the inbox watcher reads them.
// Regular files only, none over a file of the same name; gives how many were moved.
int carry_inbox_leftovers(const std::filesystem::path& old_cache, const std::filesystem::path& new_cache);

}  // namespace quillmoth
