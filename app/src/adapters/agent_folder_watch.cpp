#include "adapters/agent_folder_watch.h"

#include <algorithm>
#include <ranges>
#include <system_error>

namespace quillmoth::adapters {
namespace fs = std::filesystem;

std::vector<TaskSource> agents_of_folder(const fs::path& home, const fs::path& path) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  std::error_code ec;
  if (parent == home) {
    if (name == ".codex") return {TaskSource::codex};
    if (name == ".cursor") return {TaskSource::cursor};
    if (name == ".grok") return {TaskSource::grok_cli};
    if (name == ".zcode") return {TaskSource::zcode};
    if (name == ".gemini") {
      if (fs::is_directory(path / "config", ec) || fs::is_directory(path / "antigravity", ec))
        return {TaskSource::gemini_cli, TaskSource::antigravity};
      return {TaskSource::gemini_cli};
    }
    return {};
  }
  if (parent == home / ".gemini" && (name == "config" || name == "antigravity")) return {TaskSource::antigravity};
  return {};
}

AgentFolderWatch::AgentFolderWatch(fs::path home, Appeared appeared, std::chrono::milliseconds settle)
    : home_(std::move(home)), appeared_(std::move(appeared)), settle_(settle) {}

Status AgentFolderWatch::start(platform::DirectoryWatcherFactory& watchers) {
  auto watcher = watchers.create([queue = queue_](platform::ChangeNotice n) { queue->push(std::move(n)); },
                                 std::chrono::milliseconds(1000), "qm-agent-dirs");
  if (!watcher) return fail(watcher.error());
  watcher_ = std::move(*watcher);
  if (auto watched = watcher_->watch(home_, false); !watched) return watched;
  std::error_code ec;
  // Antigravity's folder inside an existing ".gemini"; a ".gemini" made later is seen
  // from the home folder, with what it already holds.
  if (fs::is_directory(home_ / ".gemini", ec)) (void)watcher_->watch(home_ / ".gemini", false);
  NoticeHandlers handlers;
  handlers.on_notice = [this](const platform::ChangeNotice& n) { on_notice(n, Clock::now()); };
  handlers.deadline = [this]() -> std::optional<Clock::time_point> {
    if (due_.empty()) return std::nullopt;
    return std::ranges::min(due_ | std::views::values);
  };
  handlers.after = [this] { (void)hand_on_due(Clock::now()); };
  return thread_.start_notices("qm-agent-bind", queue_, std::move(handlers));
}

void AgentFolderWatch::stop() {
  thread_.stop();
  watcher_.reset();
}

void AgentFolderWatch::on_notice(const platform::ChangeNotice& notice, Clock::time_point now) {
  using platform::ChangeKind;
  if (notice.kind != ChangeKind::create && notice.kind != ChangeKind::rename_to && notice.kind != ChangeKind::any) return;
  for (const fs::path& path : notice.paths) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    for (TaskSource source : agents_of_folder(home_, path)) due_.insert_or_assign(source, now + settle_);
  }
}

std::optional<AgentFolderWatch::Clock::time_point> AgentFolderWatch::hand_on_due(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second <= now) {
      TaskSource source = it->first;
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
