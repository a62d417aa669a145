#include "app/cache_move.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/cache_dir_trust.h"
#include "base/util/log.h"
#include "ipc/event_table.h"
#include "seams/app_folder.h"
#include "seams/app_handle.h"
#include "settings/cache_copy.h"
#include "store/task_store.h"
#include "tasks/collector_state.h"
#include "tasks/relink_notice.h"
#include "tasks/store_relink.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_move_claimed{false};

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Where the caches besides the task store are read for a move: the folder in use while the
// cache-directory rule still trusts it (its links resolved, as judged). A folder someone
// else made at its name after it went away holds only what they put there; the running
// application keeps those caches in the application folder from then on, so they are read
// there. None when the folder is gone and nothing of it is there to read.
std::optional<fs::path> other_caches_source(const fs::path& in_use, const fs::path& app_folder) {
  const CacheDirJudgement judged = judge_cache_dir(in_use.string());
  if (judged.verdict == CacheDirVerdict::trusted) return fs::path(judged.at);
  if (judged.verdict == CacheDirVerdict::to_be_made) return std::nullopt;
  return app_folder;
}

}  // namespace

std::optional<CacheMoveTicket> CacheMoveTicket::claim() {
  bool expected = false;
  if (!g_move_claimed.compare_exchange_strong(expected, true)) return std::nullopt;
  return CacheMoveTicket();
}

CacheMoveTicket& CacheMoveTicket::operator=(CacheMoveTicket&& o) noexcept {
  if (this != &o) {
    if (held_) g_move_claimed.store(false);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

CacheMoveTicket::~CacheMoveTicket() {
  if (held_) g_move_claimed.store(false);
}

OrderedJson cache_move_progress_json(const StoreCopyProgress& p, bool finished) {
  OrderedJson j = OrderedJson::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["unit"] = p.bytes ? "bytes" : "rows";
  j["finished"] = finished;
  return j;
}

Status move_cache_stores(AppHandle& app, const fs::path& in_use, const fs::path& target) {
  auto store = app.store();
  if (!store) return fail("任务缓存尚未初始化。");
  // The copy reads the store by its file's path, which must hold the store in use: one whose
  // file went away (its folder removed, perhaps made again by someone else) is put where it
  // belongs now first, as the inbox thread does at its next look.
  const fs::path app_folder = default_app_data_dir(app.services().folders);
  auto relinked = relink_gone_store(*store, app_folder);
  if (!relinked) return fail(relinked.error());
  if (*relinked) {
    const StoreRelink& relink = **relinked;
    log::warn("cache_move", "task store file gone at the move; opened where it belongs now",
              {{"path", relink.path.string()}, {"why", relink.refused.value_or("")}});
    tell_relinked(app.states(), std::string(kStoreRelinkedNotice), store_relinked_notice(relink), relink.refused);
  }
  // Only the file's name is read under the lock; the copy reads the file through its own
  // connection, so the panel's reads and the hook events go on meanwhile.
  const std::string source_file = store->with_store([](TaskStore& s) { return s.db().file_name(); });
  if (source_file.empty()) return fail("任务缓存尚未初始化。");

  StoreCopyProgress last;
  auto sent = std::chrono::steady_clock::now() - kProgressInterval;
  auto report = [&](const StoreCopyProgress& p) {
    last = p;
    const auto now = std::chrono::steady_clock::now();
    if (now - sent < kProgressInterval) return;
    sent = now;
    app.events().emit(events::kCacheMoveProgress, cache_move_progress_json(p, false));
  };
  Status moved = copy_store_file_to_directory(source_file, target / "tasks.sqlite", report);
  // The other stores and caches of the folder in use come along too, or the next start on
  // the new folder would lose the voice history and the cached prices.
  if (moved) {
    if (auto from = other_caches_source(in_use, app_folder)) {
      moved = copy_cache_files(*from, target);
    }
  }
  app.events().emit(events::kCacheMoveProgress, cache_move_progress_json(last, true));
  return moved;
}

int carry_inbox_leftovers(const fs::path& old_cache, const fs::path& new_cache) {
  const fs::path from = old_cache / "inbox";
  const fs::path to = new_cache / "inbox";
  std::error_code ec;
  if (fs::equivalent(from, to, ec) || !fs::is_directory(to, ec)) return 0;
  int moved = 0;
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code one;
    if (!it->is_regular_file(one) || it->is_symlink(one)) continue;
    const fs::path target = to / it->path().filename();
    if (fs::exists(fs::symlink_status(target, one))) continue;
    fs::rename(it->path(), target, one);
    if (!one) ++moved;
  }
  return moved;
}

}  // namespace quillmoth
