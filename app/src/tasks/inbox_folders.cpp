#include "tasks/inbox_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "base/util/errno_text.h"
#include "base/util/log.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kFolderLog = "event_collector";
}  // namespace

std::vector<fs::path> inbox_folders_of(const fs::path& cache_dir, const fs::path& app_dir) {
  std::vector<fs::path> out{cache_dir / "inbox"};
  if (!same_directory(cache_dir, app_dir)) out.push_back(app_dir / "inbox");
  return out;
}

fs::path inbox_home_of(const fs::path& file) { return file.parent_path().parent_path(); }

InboxFolderWatch::InboxFolderWatch(std::vector<fs::path> inboxes, InboxNotices& notices)
    : inboxes_(std::move(inboxes)), notices_(notices) {
  for (const auto& path : inboxes_) folders_.push_back({path, std::nullopt});
}

Result<InboxFolderWatch::Identity> InboxFolderWatch::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A folder above it replaced by a file is the folder gone as well.
    if (errno == ENOENT || errno == ENOTDIR) return fail(std::string("已不存在"));
    if (errno == EACCES || errno == EPERM) return fail(std::string("无法访问（没有权限）"));
    return fail("无法访问（" + errno_text(errno) + "）");
  }
  if (!S_ISDIR(st.st_mode)) return fail(std::string("已被一个文件替换"));
  return Identity{st.st_dev, st.st_ino};
}

bool InboxFolderWatch::try_watch(platform::DirectoryWatcher& watcher, Folder& folder) {
  // The folder is looked at before the watch is set: one swapped in between is met by
  // the next check.
  auto before = identity_of(folder.path);
  if (!before) return false;
  if (!watcher.watch(folder.path, false)) return false;
  folder.watched = *before;
  return true;
}

Status InboxFolderWatch::start(platform::DirectoryWatcher& watcher) {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    Folder& folder = folders_[i];
    if (i == 0) {
      if (auto st = watcher.watch(folder.path, false); !st) return st;
      if (auto id = identity_of(folder.path)) folder.watched = *id;
      else folder.watched = Identity{};  // never matches: the first check tells of it
      continue;
    }
    if (!try_watch(watcher, folder)) {
      log::info(kFolderLog, "inbox folder not watched yet", {{"folder", folder.path.string()}});
    }
  }
  return {};
}

std::vector<fs::path> InboxFolderWatch::check(platform::DirectoryWatcher& watcher) {
  std::vector<fs::path> anew;
  for (Folder& folder : folders_) {
    if (folder.watched) {
      auto now = identity_of(folder.path);
      if (now && *now == *folder.watched) continue;
      const std::string why = now ? std::string("已被另一个文件夹替换") : now.error();
      log::warn(kFolderLog, "inbox folder gone", {{"folder", folder.path.string()}, {"error", why}});
      notices_.set(inbox_folder_notice_key(folder.path.string()), inbox_folder_gone_notice(folder.path.string(), why));
      folder.watched.reset();
    }
    if (try_watch(watcher, folder)) {
      log::info(kFolderLog, "inbox folder watched", {{"folder", folder.path.string()}});
      anew.push_back(folder.path);
    }
  }
  return anew;
}

}  // namespace quillmoth
