#include "settings/cache_copy.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>

#include "base/util/atomic_file.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

// Whether `target` must stay: it exists and is not older than `source`.
bool target_is_current(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) return false;
  auto t = fs::last_write_time(target, ec);
  if (ec) return true;  // cannot tell: never risk replacing newer data
  auto s = fs::last_write_time(source, ec);
  if (ec) return true;
  return t >= s;
}

fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".copying");
}

Status backup_store(const fs::path& source, const fs::path& target) {
  fs::path tmp = temporary_beside(target);
  std::error_code ec;
  fs::remove(tmp, ec);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    if (src) sqlite3_close(src);
    if (dst) sqlite3_close(dst);
    src = dst = nullptr;
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = src ? sqlite3_errmsg(src) : "out of memory";
    close_both();
    return fail(fmt::format("{}: {}", source.string(), why));
  }
  sqlite3_busy_timeout(src, 5000);
  if (sqlite3_open_v2(tmp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string why = dst ? sqlite3_errmsg(dst) : "out of memory";
    close_both();
    return fail(fmt::format("{}: {}", tmp.string(), why));
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  int rc = SQLITE_ERROR;
  if (b) {
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
  }
  std::string why = sqlite3_errmsg(dst);
  // A copy in WAL mode keeps its pages in the log until it is checkpointed; fold them
  // into the file so the rename carries everything.
  if (rc == SQLITE_DONE) sqlite3_exec(dst, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  close_both();
  if (rc != SQLITE_DONE) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", source.string(), why));
  }
  // The log files of the store being replaced belong to the old content.
  fs::remove(fs::path(target.string() + "-wal"), ec);
  fs::remove(fs::path(target.string() + "-shm"), ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{}: {}", target.string(), ec.message()));
  }
  return {};
}

Status copy_plain_file(const fs::path& source, const fs::path& target) {
  auto bytes = read_whole_file(source);
  if (!bytes) return fail(bytes.error());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
  return write_file_atomically(target, *bytes);
}

}  // namespace

Status copy_cache_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* name : kCopiedCacheStores) {
    fs::path source = from / name;
    if (!fs::is_regular_file(source, ec)) continue;
    fs::path target = to / name;
    if (target_is_current(source, target)) continue;
    if (auto st = backup_store(source, target); !st) return st;
  }
  fs::path usage = from / kWorkUsageFolder;
  if (!fs::is_directory(usage, ec)) return {};
  fs::recursive_directory_iterator it(usage, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(fmt::format("{}: {}", usage.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("{}: {}", usage.string(), ec.message()));
    if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
    fs::path target = to / kWorkUsageFolder / fs::relative(it->path(), usage, ec);
    if (ec) return fail(ec.message());
    if (target_is_current(it->path(), target)) continue;
    if (auto st = copy_plain_file(it->path(), target); !st) return st;
  }
  return {};
}

}  // namespace quillmoth
