// Notices an agent installed while the app runs: watches the home folder (".gemini" in
// it, and the folder CODEX_HOME names) for the agents' own folders to appear, and after a
// short settling time hands each agent that appeared to a callback, which binds its hooks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/service_thread.h"
#include "platform/directory_watcher.h"
#include "base/task_source.h"

namespace quillmoth::platform {
class KnownFolders;
}

namespace quillmoth::adapters {

// Where the agents' own folders are: the home folder and Codex's folder (".codex" in it,
// or where CODEX_HOME puts it: codex_hooks_home).
struct AgentFolders {
  std::filesystem::path home;
  std::filesystem::path codex;
};
// Those of `folders`; none without a home folder. A Codex folder that codex_hooks_home
// refuses is ".codex" in the home folder (nothing is installed there either way).
std::optional<AgentFolders> agent_folders_of(const platform::KnownFolders& folders);

// The hook adapters whose own folder is `path` (Codex's folder gives codex; ".gemini"
// gives gemini-cli and, when Antigravity's sub-folder is in it, antigravity; "config" or
// "antigravity" inside ".gemini" gives antigravity). Empty for other paths.
std::vector<TaskSource> agents_of_folder(const AgentFolders& where, const std::filesystem::path& path);

class AgentFolderWatch {
 public:
  using Appeared = std::function<void(TaskSource)>;
  using Clock = std::chrono::steady_clock;

  // `settle` is how long after a folder appears the agent is handed on, so that an agent
  // writing its first files is not raced for them.
  AgentFolderWatch(AgentFolders where, Appeared appeared, std::chrono::milliseconds settle);
  ~AgentFolderWatch() { stop(); }
  AgentFolderWatch(const AgentFolderWatch&) = delete;
  AgentFolderWatch& operator=(const AgentFolderWatch&) = delete;

  // Watches (without recursion) the home folder, its ".gemini" when it is there and the
  // folder holding Codex's folder when CODEX_HOME moved it, and starts the thread that
  // hands agents on. Once the watch is live, every agent whose folder is there is handed
  // on as well (after `settle`), so a folder made after the start-up binding looked and
  // before this watch began is bound too. The watcher's or thread's error text.
  Status start(platform::DirectoryWatcherFactory& watchers);
  // Stops the thread and the watcher; agents not handed on yet are dropped.
  void stop();

  // One watcher notice (on the service thread): a folder of an agent schedules it. A
  // ".gemini" that appears is watched from then on, so Antigravity's folder made in it
  // later is seen.
  void on_notice(const platform::ChangeNotice& notice, Clock::time_point now);
  // Hands on the agents whose settling time is over by `now`; the next time one is due.
  std::optional<Clock::time_point> hand_on_due(Clock::time_point now);

 private:
  void schedule_present(Clock::time_point now);

  AgentFolders where_;
  Appeared appeared_;
  std::chrono::milliseconds settle_;
  std::map<TaskSource, Clock::time_point> due_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  ServiceThread thread_;
};

}  // namespace quillmoth::adapters
