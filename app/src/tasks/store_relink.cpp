#include "tasks/store_relink.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/relink_place.h"
#include "store/db_relink.h"
#include "store/sqlite.h"
#include "tasks/collector_state.h"
#include "usage/store_copy.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Adds what the open store holds to the other store standing at `target`. The open
// store's own file is gone or has another at its name, so it can only be read through
// the open connection: it is copied whole beside the target first, and that copy is
// then added to the store there.
Status merge_open_store(TaskStore& from, const fs::path& target) {
  const fs::path snapshot = target.parent_path() / (target.filename().string() + ".relink-snapshot");
  if (auto whole = copy_open_db(from.db(), snapshot); !whole) return whole;
  Status added = copy_store_file_to_directory(snapshot, target);
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(snapshot.string() + suffix), ec);
  return added;
}

Result<std::int64_t> count_tasks(TaskStore& store) {
  auto st = store.db().prepare("SELECT COUNT(*) FROM tasks");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return st->integer(0);
}

}  // namespace

bool store_file_gone(TaskStore& store) { return db_file_gone(store.db()); }

Result<std::optional<StoreRelink>> relink_gone_store(CollectorState& state, const fs::path& fallback) {
  // A look through the read connection first: it needs no store lock, which a long
  // collection may hold.
  if (!state.with_reader([](TaskStore& s) { return store_file_gone(s); })) return std::optional<StoreRelink>();
  std::optional<StoreRelink> done;
  Status failed;
  state.replace_store([&](TaskStore& old) -> std::optional<TaskStore> {
    if (!store_file_gone(old)) return std::nullopt;  // put back meanwhile, or already replaced
    const fs::path gone = old.db().file_name();
    auto place = relink_place(gone.parent_path(), fallback, sqlite_file_names(gone.filename().string()));
    if (!place) {
      failed = fail(place.error().with_context(fmt::format("cannot make {} again: ", gone.parent_path().string())));
      return std::nullopt;
    }
    if (auto made = ensure_cache_subdirs(place->folder); !made) {
      failed = fail(made.error().with_context(fmt::format("cannot make {} again: ", place->folder.string())));
      return std::nullopt;
    }
    const fs::path path = place->folder / gone.filename();
    StoreRelink relink{path, exists_at(path), 0};
    if (place->refused) {
      relink.gone_from = gone;
      relink.refused = place->refused;
    }
    Status copied = relink.merged ? merge_open_store(old, path) : copy_open_db(old.db(), path);
    if (!copied) {
      failed = fail(copied.error().with_context(fmt::format("cannot bring the task store to {}: ", path.string())));
      return std::nullopt;
    }
    auto fresh = open_task_store(path);
    if (!fresh) {
      failed = fail(fresh.error().with_context(fmt::format("cannot open {}: ", path.string())));
      return std::nullopt;
    }
    // The added copy names its source for a bring-over at the next start; that source
    // was the snapshot, which is gone, and the store now holds all of it.
    if (relink.merged) (void)fresh->db().run("DELETE FROM usage_maintenance WHERE key = ?1", {kMovedFromKey});
    relink.tasks = count_tasks(*fresh).value_or(0);
    done = std::move(relink);
    return std::move(*fresh);
  });
  if (!failed) return std::unexpected(failed.error());
  return done;
}

Result<std::optional<StoreRelink>> StoreRelinker::look(CollectorState& state, const fs::path& fallback,
                                                       Clock::time_point now) {
  if (!state.with_reader([](TaskStore& s) { return store_file_gone(s); })) {
    gone_since_.reset();
    return std::optional<StoreRelink>();
  }
  if (!gone_since_) gone_since_ = now;
  if (now - *gone_since_ < settle_) return std::optional<StoreRelink>();
  auto relinked = relink_gone_store(state, fallback);
  if (relinked && *relinked) gone_since_.reset();
  return relinked;
}

std::string store_relinked_notice(const StoreRelink& relink) {
  if (relink.gone_from && relink.refused) {
    return relinked_elsewhere_notice("任务数据库", *relink.gone_from, relink.path, *relink.refused,
                                     fmt::format("（现有 {} 个任务）", relink.tasks));
  }
  const std::string how = relink.merged ? "原处已有另一个任务数据库，运行中的全部记录已并入其中"
                                        : "Quillmoth 已在原处重新建立任务数据库，并带回了运行中的全部记录";
  return fmt::format(
      "任务数据库 {} 在运行中被删除、移走或替换（它所在的缓存文件夹可能被删除）。{}（现有 {} 个任务），此后的事件都记录在这里。",
      relink.path.string(), how, relink.tasks);
}

}  // namespace quillmoth
