#include "settings/cache_copy.h"

#include <fmt/format.h>

#include <system_error>

#include "base/cache_dir_trust.h"
#include "base/util/atomic_file.h"
#include "store/sqlite.h"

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
  Status copied;
  {
    auto src = sqlite::Db::open(source.string(), SQLITE_OPEN_READONLY);
    if (!src) return fail(src.error().with_context(fmt::format("{}: ", source.string())));
    (void)src->set_busy_timeout(5000);
    auto dst = sqlite::Db::open(tmp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dst) return fail(dst.error().with_context(fmt::format("{}: ", tmp.string())));
    copied = dst->backup_from(*src);
    // A copy in WAL mode keeps its pages in the log until it is checkpointed; fold them
    // into the file so the rename carries everything.
    if (copied) (void)dst->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }  // both connections close here, before the copy is removed or renamed
  if (!copied) {
    fs::remove(tmp, ec);
    return fail(copied.error().with_context(fmt::format("{}: ", source.string())));
  }
  // The log files of the store being replaced belong to the old content.
  fs::remove(fs::path(target.string() + "-wal"), ec);
  fs::remove(fs::path(target.string() + "-shm"), ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(Error::from_errno(ec, target.string() + ": "));
  }
  return {};
}

Status copy_plain_file(const fs::path& source, const fs::path& target) {
  auto bytes = read_whole_file(source);
  if (!bytes) return fail(bytes.error());
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec, target.parent_path().string() + ": "));
  return write_file_atomically(target, *bytes);
}

// A file the application would not open where it stands (a link, another user's, one
// others may write) holds nothing of the user's to carry.
bool not_to_carry(const fs::path& source) { return cache_file_refusal(source.string()).has_value(); }

}  // namespace

Status copy_cache_files(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* name : kCopiedCacheStores) {
    fs::path source = from / name;
    if (!fs::is_regular_file(source, ec) || not_to_carry(source)) continue;
    fs::path target = to / name;
    if (target_is_current(source, target)) continue;
    if (auto st = backup_store(source, target); !st) return st;
  }
  fs::path usage = from / kWorkUsageFolder;
  if (!fs::is_directory(usage, ec)) return {};
  fs::recursive_directory_iterator it(usage, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(Error::from_errno(ec, usage.string() + ": "));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec, usage.string() + ": "));
    if (!it->is_regular_file(ec) || it->path().extension() != ".json" || not_to_carry(it->path())) continue;
    fs::path target = to / kWorkUsageFolder / fs::relative(it->path(), usage, ec);
    if (ec) return fail(Error::from_errno(ec));
    if (target_is_current(it->path(), target)) continue;
    if (auto st = copy_plain_file(it->path(), target); !st) return st;
  }
  return {};
}

}  // namespace quillmoth
