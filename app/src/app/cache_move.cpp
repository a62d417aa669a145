#include "app/cache_move.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "ipc/event_table.h"
#include "seams/app_handle.h"
#include "settings/cache_copy.h"
#include "store/task_store.h"
#include "tasks/collector_state.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_move_claimed{false};

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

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
  if (moved) moved = copy_cache_files(in_use, target);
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
