/*
 * Notices when an agent's settings folder appears and, after a settling time, reports that agent
 * through a callback. Directory notices are queued by the watcher and handled by one notice
 * thread, which maps each path to its agents and keeps one due time per agent. Folders already
 * present at start go through the same schedule. Call start before stop; the callback may be
 * invoked for an agent whose folder is not new.
 */
#include "adapters/agent_folder_watch.h"

#include <algorithm>
#include <ranges>
#include <system_error>

#include "adapters/hook_catalogue.h"
#include "platform/known_folders.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;

std::optional<AgentFolders> agent_folders_of(const platform::KnownFolders& folders) {
  auto home = folders.profile();
  if (!home) return std::nullopt;
  auto codex = codex_hooks_home(folders);
  // Without a Codex folder from the lookup, ".codex" under the home folder is used.
  return AgentFolders{*home, codex ? *codex : *home / ".codex"};
}

std::vector<TaskSource> agents_of_folder(const AgentFolders& where, const fs::path& path) {
  // Compared first and by full path, because this folder can lie outside the home folder or have
  // another name.
  if (path == where.codex) return {TaskSource::codex};
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  std::error_code ec;
  if (parent == where.home) {
    if (name == ".cursor") return {TaskSource::cursor};
    if (name == ".grok") return {TaskSource::grok_cli};
    if (name == ".zcode") return {TaskSource::zcode};
    if (name == ".gemini") {
      // ".gemini" is shared: it always means Gemini CLI, and Antigravity as well once either
      // sub-folder exists.
      if (fs::is_directory(path / "config", ec) || fs::is_directory(path / "antigravity", ec))
        return {TaskSource::gemini_cli, TaskSource::antigravity};
      return {TaskSource::gemini_cli};
    }
    return {};
  }
  if (parent == where.home / ".gemini" && (name == "config" || name == "antigravity")) return {TaskSource::antigravity};
  return {};
}

AgentFolderWatch::AgentFolderWatch(AgentFolders where, Appeared appeared, std::chrono::milliseconds settle)
    : where_(std::move(where)), appeared_(std::move(appeared)), settle_(settle) {}

Status AgentFolderWatch::start(platform::DirectoryWatcherFactory& watchers) {
  // The callback holds its own copy of the queue pointer and not `this`, so a notice never touches
  // the object directly.
  auto watcher = watchers.create([queue = queue_](platform::ChangeNotice n) { queue->push(std::move(n)); },
                                 std::chrono::milliseconds(1000), "qm-agent-dirs");
  if (!watcher) return fail(watcher.error());
  watcher_ = std::move(*watcher);
  // Only the watch on the home folder is required; the further ones are best effort and their
  // failures are ignored.
  if (auto watched = watcher_->watch_entries(where_.home); !watched) return watched;
  std::error_code ec;
  if (fs::is_directory(where_.home / ".gemini", ec)) (void)watcher_->watch_entries(where_.home / ".gemini");
  const fs::path codex_parent = where_.codex.parent_path();
  if (codex_parent != where_.home && fs::is_directory(codex_parent, ec)) (void)watcher_->watch_entries(codex_parent);
  // The watch is live: what is there now is bound again (a no-op for hooks in place),
  // which covers the folders made while the start-up binding ran.
  schedule_present(Clock::now());
  NoticeHandlers handlers;
  handlers.on_notice = [this](const platform::ChangeNotice& n) { on_notice(n, Clock::now()); };
  handlers.deadline = [this]() -> std::optional<Clock::time_point> {
    // Taking the minimum of an empty range is undefined, so an empty schedule must return before
    // it.
    if (due_.empty()) return std::nullopt;
    return std::ranges::min(due_ | std::views::values);
  };
  handlers.after = [this] { (void)hand_on_due(Clock::now()); };
  return thread_.start_notices("qm-agent-bind", queue_, std::move(handlers));
}

void AgentFolderWatch::stop() {
  // The thread goes first because on_notice uses watcher_; resetting the watcher earlier could
  // pull it away in mid-use.
  thread_.stop();
  watcher_.reset();
}

void AgentFolderWatch::schedule_present(Clock::time_point now) {
  const fs::path gemini = where_.home / ".gemini";
  for (const fs::path& path : {where_.codex, where_.home / ".cursor", where_.home / ".grok", where_.home / ".zcode",
                               gemini, gemini / "config", gemini / "antigravity"}) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    for (TaskSource source : agents_of_folder(where_, path)) due_.insert_or_assign(source, now + settle_);
  }
}

void AgentFolderWatch::on_notice(const platform::ChangeNotice& notice, Clock::time_point now) {
  using platform::ChangeKind;
  // `any` is let through since it may stand for a creation; the directory check below drops paths
  // that are not folders.
  if (notice.kind != ChangeKind::create && notice.kind != ChangeKind::rename_to && notice.kind != ChangeKind::any) return;
  for (const fs::path& path : notice.paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    // Watched before it is looked into: a sub-folder made from here on brings a notice,
    // one made before is in the look.
    if (path == where_.home / ".gemini" && watcher_) (void)watcher_->watch_entries(path);
    // A repeated notice moves the due time back: with a settle time of 500 ms, notices at 0 and
    // 300 ms make the agent due at 800 ms, once.
    for (TaskSource source : agents_of_folder(where_, path)) due_.insert_or_assign(source, now + settle_);
  }
}

std::optional<AgentFolderWatch::Clock::time_point> AgentFolderWatch::hand_on_due(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second <= now) {
      TaskSource source = it->first;
      // Erased before the callback runs, so the agent is handed on once and the iterator already
      // points at the next entry.
      it = due_.erase(it);
      appeared_(source);
    } else {
      next = next ? std::min(*next, it->second) : it->second;
      ++it;
    }
  }
  return next;
}

}  // namespace quillmoth::adapters
