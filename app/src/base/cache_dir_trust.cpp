#include "base/cache_dir_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/paths_platform.h"

namespace quillmoth {
namespace {

// Whether anyone but the user may write there. A group write bit does not count when the
// group is the user's private one (umask 002 under user private groups makes every folder
// so): only the user is in it.
bool open_to_others(const PathFacts& facts, const TrustView& view) {
  if ((facts.mode & S_IWOTH) != 0) return true;
  return (facts.mode & S_IWGRP) != 0 && !(view.private_group && view.private_group(facts.group));
}

// The folder above an absolute path ("/" above "/a" and above itself).
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joined(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Whether a name may be looked up in `folder`: the folder is the user's or root's and
// writable by others only when sticky and the entry found (`entry_ours`) is the user's or
// root's; in a sticky folder others may add names but not rename or remove the user's.
bool folder_holds_safely(const PathFacts& folder, bool entry_ours, const TrustView& view) {
  if (folder.owner != view.user && folder.owner != 0) return false;
  return !open_to_others(folder, view) || ((folder.mode & S_ISVTX) != 0 && entry_ours);
}

// The names of a path, in order ("" and "." left out).
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") out.emplace_back(name);
    at = slash + 1;
  }
  return out;
}

// Where the walk along `dir` ended: at the folder itself, at the nearest folder that
// exists (`missing`: the names still to be made below it), or at a fault.
struct Walked {
  std::string folder;
  std::vector<std::string> missing;
  std::optional<CacheDirJudgement> fault;
};

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

// Follows `dir` name by name from "/", judging each folder a name is looked up in and
// each link on the way before going through it.
Walked walk_judged(const std::string& dir, const TrustView& view) {
  std::deque<std::string> pending;
  for (auto& n : names_of(dir)) pending.push_back(std::move(n));
  Walked w{"/", {}, std::nullopt};
  int links = 0;
  auto fault = [&](CacheDirVerdict v, std::string at) {
    w.fault = CacheDirJudgement{v, std::move(at)};
    return w;
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      w.folder = parent_of(w.folder);
      continue;
    }
    auto here = view.lstat(w.folder);
    if (!here) return fault(CacheDirVerdict::unusable, w.folder);
    const std::string next = joined(w.folder, name);
    auto facts = view.lstat(next);
    if (!facts && facts.error() == ENOENT) {
      // Made below `folder`: judged as a folder above a folder of the user's.
      if (!folder_holds_safely(*here, true, view)) return fault(CacheDirVerdict::unsafe_parent, w.folder);
      w.missing.push_back(std::move(name));
      for (auto& rest : pending) w.missing.push_back(std::move(rest));
      return w;
    }
    if (!facts) return fault(CacheDirVerdict::unusable, next);
    const bool ours = facts->owner == view.user || facts->owner == 0;
    if (!folder_holds_safely(*here, ours, view)) {
      // In a sticky folder the fault is the other user's entry itself.
      if (folder_holds_safely(*here, true, view) && facts->is_link) return fault(CacheDirVerdict::foreign_link, next);
      if (folder_holds_safely(*here, true, view) && facts->is_dir) {
        return fault(pending.empty() ? CacheDirVerdict::other_owner : CacheDirVerdict::unsafe_parent, next);
      }
      return fault(CacheDirVerdict::unsafe_parent, w.folder);
    }
    if (facts->is_link) {
      if (!ours) return fault(CacheDirVerdict::foreign_link, next);
      auto target = view.read_link(next);
      if (!target) return fault(CacheDirVerdict::unusable, next);
      if (++links > kMaxLinks) return fault(CacheDirVerdict::unusable, dir);
      auto inner = names_of(*target);
      pending.insert(pending.begin(), inner.begin(), inner.end());
      if (target->starts_with('/')) w.folder = "/";
      continue;
    }
    if (!facts->is_dir) return fault(CacheDirVerdict::not_a_folder, pending.empty() ? next : dir);
    w.folder = next;
  }
  return w;
}

// The folder the walk ended at, which exists: the user's, closed to others, usable, with
// its own sub-folders.
CacheDirJudgement judge_reached_folder(const std::string& real, std::span<const std::string_view> own_subfolders,
                                       const TrustView& view) {
  auto facts = view.lstat(real);
  if (!facts) return {CacheDirVerdict::unusable, real};
  if (!facts->is_dir) return {CacheDirVerdict::not_a_folder, real};
  if (facts->owner != view.user) return {CacheDirVerdict::other_owner, real};
  if (open_to_others(*facts, view)) return {CacheDirVerdict::open_to_others, real};
  if ((facts->mode & S_IRWXU) != S_IRWXU) return {CacheDirVerdict::unusable, real};
  for (std::string_view name : own_subfolders) {
    const std::string sub = joined(real, name);
    auto inner = view.lstat(sub);
    if (!inner && inner.error() == ENOENT) continue;
    if (!inner || !inner->is_dir || inner->owner != view.user) return {CacheDirVerdict::foreign_subfolder, sub};
  }
  return {CacheDirVerdict::trusted, real};
}

constexpr std::array<std::string_view, 3> kCacheSubfolders{"inbox", "inbox-failed", "logs"};

// Whether another account than `user` has `group` as its primary group, from the whole
// password database; true when it cannot be read to its end. The database is walked
// under one lock: its walk is one state per process.
bool primary_group_of_another(uid_t user, gid_t group) {
  static std::mutex walking;
  std::lock_guard lock(walking);
  ::setpwent();
  std::vector<char> buffer(16384);
  bool other = false;
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int err = ::getpwent_r(&pw, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == ENOENT && !found) break;  // the end of the database
    if (err != 0 || !found) {
      other = true;  // unreadable: who else has the group cannot be known
      break;
    }
    if (pw.pw_uid != user && pw.pw_gid == group) {
      other = true;
      break;
    }
  }
  ::endpwent();
  return other;
}

}  // namespace

bool is_private_group(uid_t user, gid_t group) {
  struct passwd pw {};
  struct passwd* found_user = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(user, &pw, buffer.data(), buffer.size(), &found_user) != 0 || !found_user) return false;
  if (pw.pw_gid != group) return false;
  const std::string name = pw.pw_name;
  struct group gr {};
  struct group* found_group = nullptr;
  std::vector<char> group_buffer(65536);
  if (::getgrgid_r(group, &gr, group_buffer.data(), group_buffer.size(), &found_group) != 0 || !found_group) return false;
  if (name != gr.gr_name) return false;
  for (char** member = gr.gr_mem; member && *member; ++member) {
    if (name != *member) return false;
  }
  // Another account is in the group through its own password entry as well, without
  // being listed in the group: an administrator's `useradd -g <user>`.
  return !primary_group_of_another(user, group);
}

namespace {

// Whether `group` is the user's private group, as found at most a minute ago: judging
// walks the whole account database, which a directory service may serve slowly, and the
// inbox is judged on every drain. Only an administrator changes who has the group.
bool private_group_remembered(gid_t group) {
  constexpr auto kRemembered = std::chrono::minutes(1);
  struct Found {
    bool is_private;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex mutex;
  static std::map<gid_t, Found> found;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (auto it = found.find(group); it != found.end() && now - it->second.at < kRemembered) return it->second.is_private;
  }
  const bool is_private = is_private_group(::geteuid(), group);
  std::lock_guard lock(mutex);
  found[group] = Found{is_private, now};
  return is_private;
}

}  // namespace

TrustView system_trust_view() {
  return TrustView{
      ::geteuid(),
      [](const std::string& path) -> std::expected<PathFacts, int> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
        return PathFacts{S_ISDIR(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISLNK(st.st_mode),
                         st.st_gid};
      },
      [](const std::string& path) -> std::expected<std::string, int> {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        return target;
      },
      [](gid_t group) { return private_group_remembered(group); },
  };
}

CacheDirJudgement judge_cache_dir(const std::string& dir, const TrustView& view) {
  return judge_private_folder(dir, kCacheSubfolders, view);
}

CacheDirJudgement judge_private_folder(const std::string& dir, std::span<const std::string_view> own_subfolders,
                                       const TrustView& view) {
  Walked w = walk_judged(dir, view);
  if (w.fault) return *w.fault;
  if (w.missing.empty()) return judge_reached_folder(w.folder, own_subfolders, view);
  std::string to_make = w.folder;
  for (const auto& name : w.missing) to_make = joined(to_make, name);
  return {CacheDirVerdict::to_be_made, to_make};
}

CacheDirJudgement judge_program_folder(const std::string& dir, const TrustView& view) {
  Walked w = walk_judged(dir, view);
  if (w.fault) return *w.fault;
  if (!w.missing.empty()) return {CacheDirVerdict::unusable, dir};
  auto facts = view.lstat(w.folder);
  if (!facts) return {CacheDirVerdict::unusable, w.folder};
  if (!facts->is_dir) return {CacheDirVerdict::not_a_folder, w.folder};
  if (facts->owner != view.user && facts->owner != 0) return {CacheDirVerdict::other_owner, w.folder};
  if (open_to_others(*facts, view)) return {CacheDirVerdict::open_to_others, w.folder};
  return {CacheDirVerdict::trusted, w.folder};
}

std::optional<std::string> cache_file_refusal(const std::string& path, const TrustView& view) {
  auto facts = view.lstat(path);
  if (!facts && facts.error() == ENOENT) return std::nullopt;
  // Whatever else is wrong with it (a folder, a damaged file) the store's own opening says.
  const bool sound = facts && !facts->is_link && facts->owner == view.user && !open_to_others(*facts, view);
  if (sound) return std::nullopt;
  return "缓存文件不安全：" + path + " 是一个链接、属于其他用户，或其他用户可以写入它。请把它移走，或选择另一个缓存目录。";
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
    case CacheDirVerdict::foreign_link:
      return "缓存目录不安全：路径中的链接 " + j.at + " 属于其他用户，他们能让它指向别处。请直接选择它指向的文件夹。";
  }
  return {};
}

namespace {

// `path` as one word for a POSIX shell.
std::string shell_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

constexpr std::string_view kRestart = "然后重新启动 Quillmoth。";

AppFolderRefusal refusal_sentences(const CacheDirJudgement& j) {
  const std::string at = shell_quoted(j.at);
  const std::string aside = shell_quoted(j.at + ".foreign");
  const std::string restart(kRestart);
  switch (j.verdict) {
    case CacheDirVerdict::trusted:
    case CacheDirVerdict::to_be_made: break;
    case CacheDirVerdict::not_a_folder:
      return {"应用目录不可用：" + j.at + " 不是一个文件夹。", "请把它移到别处或改名（例如 mv " + at + " " + aside + "），" + restart};
    case CacheDirVerdict::unusable:
      return {"应用目录不可用：当前用户无法读写 " + j.at + "。", "请检查它的权限（例如 chmod u+rwx " + at + "），" + restart};
    case CacheDirVerdict::other_owner:
      return {"应用目录不安全：" + j.at + " 属于其他用户，其中的设置和 hooks 运行的程序可能是别人放的。",
              "请把它移走（例如 sudo mv " + at + " " + aside + "，并查明来由），" + restart +
                  "它会新建一个只属于你的应用目录。"};
    case CacheDirVerdict::open_to_others:
      return {"应用目录不安全：同组用户或其他用户可以写入 " + j.at + "。",
              "请确认其中的文件（尤其是 bin 中的程序）都是你自己的，运行 chmod 700 " + at + "，" + restart};
    case CacheDirVerdict::unsafe_parent:
      return {"应用目录不安全：上级文件夹 " + j.at + " 属于其他用户或可被其他用户写入，他们能把应用目录换成自己的。",
              "请运行 chmod go-w " + at + "（它属于其他用户时请让管理员处理），确认应用目录仍是你自己的，" + restart};
    case CacheDirVerdict::foreign_subfolder:
      return {"应用目录不安全：其中的 " + j.at + " 不是属于你的文件夹。",
              "请把它移走（例如 mv " + at + " " + aside + "），" + restart};
    case CacheDirVerdict::foreign_link:
      return {"应用目录不安全：路径中的链接 " + j.at + " 属于其他用户，他们能让它指向别处。",
              "请把它换成你自己的文件夹或链接，" + restart};
  }
  return {};
}

}  // namespace

AppFolderRefusal app_folder_refusal(const CacheDirJudgement& j) {
  AppFolderRefusal refusal = refusal_sentences(j);
  switch (j.verdict) {
    case CacheDirVerdict::other_owner:
    case CacheDirVerdict::open_to_others:
    case CacheDirVerdict::unsafe_parent:
    case CacheDirVerdict::foreign_subfolder:
    case CacheDirVerdict::foreign_link: refusal.others_can_change = true; break;
    default: break;
  }
  return refusal;
}

std::optional<AppFolderRefusal> settle_app_folder(
    const std::string& dir, const std::function<std::optional<std::string>(const std::string&)>& make_folder,
    const TrustView& view) {
  CacheDirJudgement judged = judge_private_folder(dir, kAppFolderSubfolders, view);
  if (judged.verdict == CacheDirVerdict::to_be_made) {
    if (auto failed = make_folder(judged.at)) {
      return AppFolderRefusal{"无法创建应用目录 " + judged.at + "：" + *failed,
                              "请让当前用户能在它的上级文件夹中创建文件夹，" + std::string(kRestart)};
    }
    judged = judge_private_folder(dir, kAppFolderSubfolders, view);
    if (judged.verdict == CacheDirVerdict::to_be_made) judged = {CacheDirVerdict::unusable, dir};
  }
  if (judged.verdict == CacheDirVerdict::trusted) return std::nullopt;
  if (judged.verdict == CacheDirVerdict::foreign_subfolder) {
    // A file of the user's own where a sub-folder belongs is in the way, not planted: the
    // step that makes the sub-folders names it.
    auto facts = view.lstat(judged.at);
    if (facts && facts->owner == view.user && !facts->is_link && !facts->is_dir) return std::nullopt;
  }
  return app_folder_refusal(judged);
}

CacheDirChoice choose_cache_dir(const std::optional<std::string>& configured, const std::string& default_dir,
                                const std::function<std::optional<std::string>(const std::string&)>& make_folder,
                                const TrustView& view) {
  const auto& rules = native_path_rules();
  if (!configured || path_components(*configured, rules) == path_components(default_dir, rules)) {
    return {default_dir, std::nullopt};
  }
  CacheDirJudgement judged = judge_cache_dir(*configured, view);
  if (judged.verdict == CacheDirVerdict::to_be_made) {
    if (auto failed = make_folder(judged.at)) return {default_dir, "无法创建缓存目录：" + *failed};
    judged = judge_cache_dir(*configured, view);
    // Still missing after it was made: someone removed it at once.
    if (judged.verdict == CacheDirVerdict::to_be_made) judged = {CacheDirVerdict::unusable, *configured};
  }
  if (judged.verdict != CacheDirVerdict::trusted) return {default_dir, cache_dir_refusal_text(judged)};
  return {judged.at, std::nullopt};
}

}  // namespace quillmoth
