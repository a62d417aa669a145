/*
 * Decides whether a folder may hold the cache by resolving its real path and checking type, owner
 * and mode bits of the folder, of three named subfolders and of the folders above it up to "/".
 * choose_cache_dir drives this for a configured folder: it judges, has a missing folder made,
 * judges again, and answers with the default folder and a text when the result is a refusal. File
 * system facts come in through a TrustView, so the judging functions keep no state between calls.
 * A judgement pairs the verdict with the path that caused it.
 */
#include "settings/cache_dir_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/paths_platform.h"

namespace quillmoth {
namespace {

// One of the two bits is enough to count: 0775 leaves 0020 under this mask, while 0755 leaves 0.
constexpr mode_t kOpenToOthers = S_IWGRP | S_IWOTH;

// The folder above an absolute path ("/" above "/a" and above itself).
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes have to be gone by now: "/a/b/" must give "/a", and with the slash kept it
  // would give "/a/b", the folder itself.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// `from` and every folder above it up to "/": the user's or root's, and writable by
// others only when sticky and the entry below on the path is the user's or root's.
// `below_is_ours` says that of the entry below `from`.
std::optional<CacheDirJudgement> judge_folders_above(std::string from, bool below_is_ours, const TrustView& view) {
  // Each round shortens the path until it is "/", which ends the loop. The start must be a
  // resolved path, because lstat reports a link as a link and it would be refused as not a folder.
  for (std::string p = std::move(from);; p = parent_of(p)) {
    auto facts = view.lstat(p);
    if (!facts) return CacheDirJudgement{CacheDirVerdict::unusable, p};
    if (!facts->is_dir) return CacheDirJudgement{CacheDirVerdict::not_a_folder, p};
    if (facts->owner != view.user && facts->owner != 0) return CacheDirJudgement{CacheDirVerdict::unsafe_parent, p};
    // In a sticky folder others may add names but not rename or remove the user's (or
    // root's).
    if ((facts->mode & kOpenToOthers) != 0 && !((facts->mode & S_ISVTX) != 0 && below_is_ours)) {
      // A folder with mode 01777 gets past this test when the entry below is the user's or root's;
      // with mode 0777 it stops here.
      return CacheDirJudgement{CacheDirVerdict::unsafe_parent, p};
    }
    below_is_ours = facts->owner == view.user || facts->owner == 0;
    if (p == "/") return std::nullopt;
  }
}

// A missing folder: judged by the nearest folder above it that exists.
CacheDirJudgement judge_missing(const std::string& dir, const TrustView& view) {
  // With "/home/u" existing and "/home/u/a/b" asked for, "/home/u/a" gives ENOENT and the walk
  // goes on to "/home/u".
  for (std::string p = parent_of(dir);; p = parent_of(p)) {
    auto real = view.real_path(p);
    if (real) {
      // The entry below does not exist yet, so it counts as the user's own, who is to make it.
      if (auto bad = judge_folders_above(*real, true, view)) return *bad;
      return {CacheDirVerdict::to_be_made, dir};
    }
    if (real.error() == ENOTDIR) return {CacheDirVerdict::not_a_folder, p};
    // The test for "/" is needed to end the loop, since parent_of("/") is "/" again.
    if (real.error() != ENOENT || p == "/") return {CacheDirVerdict::unusable, p};
  }
}

}  // namespace

const TrustView& system_trust_view() {
  // Built once, on first use, so the effective user id is the one held at that moment.
  static const TrustView view{
      ::geteuid(),
      [](const std::string& path) -> std::expected<PathFacts, int> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
        // The mask drops the file type bits but keeps the sticky bit that judge_folders_above
        // needs.
        return PathFacts{S_ISDIR(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
      },
      [](const std::string& path) -> std::expected<std::string, int> {
        // Given a null buffer, realpath allocates the result, so it is copied and then freed here.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return std::unexpected(errno);
        std::string out(real);
        std::free(real);
        return out;
      },
  };
  return view;
}

CacheDirJudgement judge_cache_dir(const std::string& dir, const TrustView& view) {
  auto real = view.real_path(dir);
  if (!real) {
    if (real.error() == ENOENT) return judge_missing(dir, view);
    if (real.error() == ENOTDIR) return {CacheDirVerdict::not_a_folder, dir};
    return {CacheDirVerdict::unusable, dir};
  }
  auto facts = view.lstat(*real);
  if (!facts) return {CacheDirVerdict::unusable, *real};
  if (!facts->is_dir) return {CacheDirVerdict::not_a_folder, *real};
  // Stricter than for the folders above: a folder owned by root is refused unless the user is
  // root.
  if (facts->owner != view.user) return {CacheDirVerdict::other_owner, *real};
  if ((facts->mode & kOpenToOthers) != 0) return {CacheDirVerdict::open_to_others, *real};
  if ((facts->mode & S_IRWXU) != S_IRWXU) return {CacheDirVerdict::unusable, *real};
  // A missing subfolder is accepted. A link in its place is refused even if it leads to a folder,
  // because lstat does not follow it.
  for (std::string_view name : std::array<std::string_view, 3>{"inbox", "inbox-failed", "logs"}) {
    const std::string sub = joined(*real, name);
    auto inner = view.lstat(sub);
    if (!inner && inner.error() == ENOENT) continue;
    if (!inner || !inner->is_dir || inner->owner != view.user) return {CacheDirVerdict::foreign_subfolder, sub};
  }
  if (*real == "/") return {CacheDirVerdict::trusted, *real};
  if (auto bad = judge_folders_above(parent_of(*real), true, view)) return *bad;
  return {CacheDirVerdict::trusted, *real};
}

std::string cache_dir_refusal_text(const CacheDirJudgement& j) {
  switch (j.verdict) {
    case CacheDirVerdict::trusted:
    case CacheDirVerdict::to_be_made: return {};
    case CacheDirVerdict::not_a_folder: return "缓存目录不可用：该路径不是一个文件夹。请选择一个文件夹。";
    case CacheDirVerdict::unusable:
      return "缓存目录不可用：当前用户无法读写 " + j.at + "。请检查它的权限（或是否已挂载），或选择另一个文件夹。";
    case CacheDirVerdict::other_owner: return "缓存目录不安全：该文件夹属于其他用户。请选择一个属于你自己的文件夹。";
    case CacheDirVerdict::open_to_others:
      return "缓存目录不安全：同组用户或其他用户可以写入该文件夹。请去掉他们的写权限（例如 chmod 700），或选择另一个文件夹。";
    case CacheDirVerdict::unsafe_parent:
      return "缓存目录不安全：上级文件夹 " + j.at +
             " 属于其他用户或可被其他用户写入，他们能把缓存目录换成自己的。请选择一个位于你自己文件夹中的位置。";
    case CacheDirVerdict::foreign_subfolder:
      return "缓存目录不安全：其中的 " + j.at + " 不是属于你的文件夹。请把它移走，或选择另一个文件夹。";
  }
  return {};
}

CacheDirChoice choose_cache_dir(const std::optional<std::string>& configured, const std::string& default_dir,
                                const std::function<std::optional<std::string>(const std::string&)>& make_folder,
                                const TrustView& view) {
  const auto& rules = native_path_rules();
  // Only a configured folder that differs from the default by its path components is judged or
  // made.
  if (!configured || path_components(*configured, rules) == path_components(default_dir, rules)) {
    return {default_dir, std::nullopt};
  }
  CacheDirJudgement judged = judge_cache_dir(*configured, view);
  if (judged.verdict == CacheDirVerdict::to_be_made) {
    if (auto failed = make_folder(*configured)) return {default_dir, "无法创建缓存目录：" + *failed};
    // The folder's own owner and mode can be checked only now that it exists.
    judged = judge_cache_dir(*configured, view);
    // Still missing after it was made: someone removed it at once.
    if (judged.verdict == CacheDirVerdict::to_be_made) judged = {CacheDirVerdict::unusable, *configured};
  }
  if (judged.verdict != CacheDirVerdict::trusted) return {default_dir, cache_dir_refusal_text(judged)};
  return {*configured, std::nullopt};
}

}  // namespace quillmoth
