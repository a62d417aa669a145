// How every workbench command module runs each command: the store opened for that
// command alone, the clock read once for every row it writes, and for the commands that
// touch the agents' files their places (agent_home.h) and writers; plus the shape of a
// JSON answer. The one way the workbench's commands open their store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/agent_home.h"
#include "workbench/safe_fs.h"
#include "workbench/workbench_commands.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench {

inline constexpr std::string_view kNoHomeText = "无法定位用户主目录。";

class CommandRunner {
 public:
  // One for every runner of the process (each command module has its own runner, and
  // they share the agents' files). Recursive: a step may open the store inside another.
  static std::recursive_mutex& command_lock() {
    static std::recursive_mutex lock;
    return lock;
  }

  // Every scope's safe writes start from `write`, with the ports' clock.
  explicit CommandRunner(const WorkbenchPorts& ports, SafeWriteOptions write = {}) : ports_(ports), write_(std::move(write)) {
    write_.clock = ports_.clock;
  }

  // Opens the store (its failure is the answer) and runs fn(db, now_ms), holding the
  // workbench's command lock: commands run on the task pool, and two of them changing
  // the same agent's file (a provider and an MCP server in Codex's config.toml) must not
  // each write back what they read before the other wrote.
  template <class F>
  auto with_store(F&& fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::int64_t{})) {
    std::lock_guard serialised(command_lock());
    const std::int64_t now = this->now();
    auto db = open_workbench_store(ports_.app_dir, now);
    if (!db) return fail(db.error());
    return fn(*db, now);
  }

  // The store first, then the home folder ("无法定位用户主目录。" without one), then
  // fn(db, scope).
  template <class F>
  auto with_home(F&& fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::declval<const WorkbenchScope&>())) {
    using Out = decltype(fn(std::declval<sqlite::Db&>(), std::declval<const WorkbenchScope&>()));
    return with_store([&](sqlite::Db& db, std::int64_t now) -> Out {
      auto h = home();
      if (!h) return fail(std::string(kNoHomeText));
      const WorkbenchScope scope{agent_home_of(*h, ports_.folders), backups_root_of(ports_.app_dir), now, write_};
      return fn(db, scope);
    });
  }

  // The store opened now, for a step that goes on without it when it cannot be opened.
  Result<sqlite::Db> open() const { return open_workbench_store(ports_.app_dir, now()); }

  std::optional<std::filesystem::path> home() const { return ports_.folders.profile(); }
  const platform::KnownFolders& folders() const { return ports_.folders; }
  const std::filesystem::path& app_dir() const { return ports_.app_dir; }
  std::filesystem::path backups_root() const { return backups_root_of(ports_.app_dir); }
  EventSink& events() const { return ports_.events; }
  const Clock& clock() const { return ports_.clock; }
  std::int64_t now() const { return unix_millis(ports_.clock()); }
  const providers::ProviderWriters& writers() const { return *ports_.writers; }
  // The safe-write options every scope starts from (the ports' clock included).
  const SafeWriteOptions& write_options() const { return write_; }

 private:
  WorkbenchPorts ports_;
  SafeWriteOptions write_;
};

// A command's answer: the failure text, or the value as JSON.
template <class T, class ToJson>
Result<OrderedJson> json_reply(const Result<T>& result, ToJson&& to_json) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

}  // namespace quillmoth::workbench
