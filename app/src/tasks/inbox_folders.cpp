#include "tasks/inbox_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/cache_dir_trust.h"
#include "base/paths.h"
#include "base/util/result.h"
#include "base/util/log.h"
#include "seams/presence_gate.h"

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

bool inbox_folder_trusted(const fs::path& inbox) {
  return judge_private_folder(inbox.string()).verdict == CacheDirVerdict::trusted;
}

namespace {

// `path` is `folder` or a folder above it.
bool holds_or_is(const fs::path& path, const fs::path& folder) {
  auto [p, f] = std::mismatch(path.begin(), path.end(), folder.begin(), folder.end());
  return p == path.end();
}

bool names_inbox_or_above(const platform::ChangeNotice& n, const std::vector<fs::path>& inboxes) {
  return std::any_of(n.paths.begin(), n.paths.end(), [&](const fs::path& p) {
    return std::any_of(inboxes.begin(), inboxes.end(), [&](const fs::path& inbox) { return holds_or_is(p, inbox); });
  });
}

}  // namespace

bool moves_an_inbox_folder(const platform::ChangeNotice& n, const std::vector<fs::path>& inboxes) {
  using K = platform::ChangeKind;
  if (n.error || n.kind == K::modify || n.kind == K::close_write) return false;
  return names_inbox_or_above(n, inboxes);
}

bool concerns_inbox_folders(const platform::ChangeNotice& n, const std::vector<fs::path>& inboxes) {
  if (n.error || n.paths.empty() || moves_an_inbox_folder(n, inboxes)) return true;
  return std::any_of(n.paths.begin(), n.paths.end(), [&](const fs::path& p) {
    return std::find(inboxes.begin(), inboxes.end(), p.parent_path()) != inboxes.end();
  });
}

InboxFolderWatch::InboxFolderWatch(std::vector<fs::path> inboxes, InboxNotices& notices)
    : inboxes_(std::move(inboxes)), notices_(notices) {
  for (const auto& path : inboxes_) folders_.push_back({path, std::nullopt});
}

bool InboxFolderWatch::add(const fs::path& inbox) {
  if (std::find(inboxes_.begin(), inboxes_.end(), inbox) != inboxes_.end()) return false;
  inboxes_.push_back(inbox);
  folders_.push_back({inbox, std::nullopt});
  return true;
}

void InboxFolderWatch::drop(const fs::path& inbox) {
  std::erase(inboxes_, inbox);
  std::erase_if(folders_, [&](const Folder& f) { return f.path == inbox; });
  notices_.set(inbox_folder_notice_key(inbox.string()), std::nullopt);
}

Result<InboxFolderWatch::Identity> InboxFolderWatch::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A folder above it replaced by a file is the folder gone as well.
    const int err = errno;
    const Error cause = Error::from_errno(err);
    if (err == ENOENT || err == ENOTDIR) return fail(cause, "已不存在");
    if (err == EACCES || err == EPERM) return fail(cause, "无法访问（没有权限）");
    return fail(cause, "无法访问（" + cause.text() + "）");
  }
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::not_found, "已被一个文件替换");
  return Identity{st.st_dev, st.st_ino, st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

void InboxFolderWatch::follow_lookout(platform::DirectoryWatcher& watcher, Folder& folder) {
  const fs::path above = nearest_existing_folder(folder.path.parent_path());
  if (above.empty()) return;
  auto id = identity_of(above);
  if (!id) return;
  // Watched anew when it is another folder, or when its live watch ended after all (the
  // loss of a folder that stood at its path before may reach the watcher after the new
  // watch was set, and take it along).
  const bool lost = folder.lookout_live && !watcher.is_live(above);
  if (above == folder.lookout && folder.lookout_watched == *id && !lost) return;
  // A lookout left behind keeps its watch (the watcher has no way to end one); what it
  // still notices of other entries is dropped with the rest (concerns_inbox_folders).
  folder.lookout = above;
  folder.lookout_watched.reset();
  if (watcher.watch_entries(above)) folder.lookout_watched = *id;
  folder.lookout_live = folder.lookout_watched && watcher.is_live(above);
}

bool InboxFolderWatch::notices_suffice(const platform::DirectoryWatcher& watcher) const {
  if (std::chrono::steady_clock::now() < settled_at_) return false;
  return std::all_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
    return f.lookout_watched && watcher.is_live(f.lookout);
  });
}

bool InboxFolderWatch::trusted(Folder& folder) {
  const CacheDirJudgement judged = judge_private_folder(folder.path.string());
  if (judged.verdict == CacheDirVerdict::trusted || judged.verdict == CacheDirVerdict::to_be_made) {
    folder.refused.reset();
    return judged.verdict == CacheDirVerdict::trusted;
  }
  if (folder.refused == judged.at) return false;
  folder.refused = judged.at;
  log::warn(kFolderLog, "inbox folder refused", {{"folder", folder.path.string()}, {"at", judged.at}});
  notices_.set(inbox_folder_notice_key(folder.path.string()), inbox_folder_refused_notice(folder.path.string(), judged.at));
  return false;
}

bool InboxFolderWatch::try_watch(platform::DirectoryWatcher& watcher, Folder& folder) {
  // The folder is looked at before the watch is set: one swapped in between is met by
  // the next check, and is judged before it is read.
  auto before = identity_of(folder.path);
  if (!before || !trusted(folder)) return false;
  if (!watcher.watch(folder.path, false)) return false;
  folder.watched = *before;
  folder.watched_live = watcher.is_live(folder.path);
  return true;
}

Status InboxFolderWatch::start(platform::DirectoryWatcher& watcher) {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    Folder& folder = folders_[i];
    if (i == 0) {
      // Judged first: a folder another user could have put in its place is neither
      // watched nor read (its notice says why), and is looked at again at every check.
      // One that is missing or not a folder is said gone by its failed watch below.
      std::error_code ec;
      if (fs::is_directory(folder.path, ec) && !trusted(folder) && folder.refused) {
        follow_lookout(watcher, folder);
        continue;
      }
      // The cache folder's inbox, made just before: gone again already (the folder
      // removed, or replaced by a file) it is said at once and looked for like any folder
      // that went while the application runs; a path that fails ends no start.
      if (auto st = watcher.watch(folder.path, false); !st) {
        auto id = identity_of(folder.path);
        const std::string why = id ? st.error().text() : id.error().text();
        log::warn(kFolderLog, "inbox folder not watched", {{"folder", folder.path.string()}, {"error", why}});
        notices_.set(inbox_folder_notice_key(folder.path.string()), inbox_folder_gone_notice(folder.path.string(), why));
        follow_lookout(watcher, folder);
        continue;
      }
      if (auto id = identity_of(folder.path)) folder.watched = *id;
      else folder.watched = Identity{};  // never matches: the first check tells of it
      folder.watched_live = watcher.is_live(folder.path);
    } else if (!try_watch(watcher, folder)) {
      log::info(kFolderLog, "inbox folder not watched yet", {{"folder", folder.path.string()}});
    }
    follow_lookout(watcher, folder);
  }
  return {};
}

std::vector<fs::path> InboxFolderWatch::check(platform::DirectoryWatcher& watcher) {
  std::vector<fs::path> anew;
  for (Folder& folder : folders_) {
    if (folder.watched) {
      auto now = identity_of(folder.path);
      if (now && now->same_folder(*folder.watched) && !(*now == *folder.watched)) {
        // The watched folder itself given to another user or opened to others: judged
        // again; while it fails its notice says why and nothing in it is read.
        folder.watched = *now;
        const bool was_refused = folder.refused.has_value();
        if (trusted(folder) && was_refused) {
          notices_.set(inbox_folder_notice_key(folder.path.string()), std::nullopt);
          anew.push_back(folder.path);  // what came while it was refused
        }
      }
      if (now && *now == *folder.watched) {
        follow_lookout(watcher, folder);
        if (!folder.watched_live || watcher.is_live(folder.path)) continue;
        // The same folder, whose new watch the loss of one that stood here before took
        // along: watched again, and read, as files may have come meanwhile.
        if (try_watch(watcher, folder)) anew.push_back(folder.path);
        continue;
      }
      const std::string why = now ? std::string("已被另一个文件夹替换") : now.error().text();
      log::warn(kFolderLog, "inbox folder gone", {{"folder", folder.path.string()}, {"error", why}});
      notices_.set(inbox_folder_notice_key(folder.path.string()), inbox_folder_gone_notice(folder.path.string(), why));
      folder.watched.reset();
      settled_at_ = std::chrono::steady_clock::now() + kInboxFolderSettleTime;
    }
    // The lookout first: a folder made after this look is then noticed.
    follow_lookout(watcher, folder);
    if (try_watch(watcher, folder)) {
      log::info(kFolderLog, "inbox folder watched", {{"folder", folder.path.string()}});
      // Back (or there at last): what was said of it no longer holds.
      notices_.set(inbox_folder_notice_key(folder.path.string()), std::nullopt);
      anew.push_back(folder.path);
      settled_at_ = std::chrono::steady_clock::now() + kInboxFolderSettleTime;
    }
  }
  return anew;
}

}  // namespace quillmoth
