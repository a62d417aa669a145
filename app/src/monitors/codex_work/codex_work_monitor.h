// The Codex desktop app's thread catalogue: every chat thread updated during the last 24
// hours becomes a discovered task of source codex with its title and conversation link;
// a pass every 3 seconds costs one revision query unless the revision moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tasks/task_event.h"
#include "monitors/codex_work/codex_work_logs.h"
#include "seams/presence_gate.h"
#include "platform/known_folders.h"
#include "store/sqlite.h"
#include "store/task_store.h"
#include "base/service_thread.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kCodexWorkThreadName = "qm-codex-cat";
inline constexpr std::string_view kCodexWorkGateThreadName = "qm-watch-cat";
inline constexpr std::string_view kCodexWorkLogTarget = "codex_work";
inline constexpr std::chrono::seconds kCatalogPassInterval{3};
inline constexpr std::chrono::seconds kCatalogFullReadEvery{60};
inline constexpr std::int64_t kCatalogWindowSeconds = 86'400;
inline constexpr int kCatalogBusyTimeoutMs = 300;

// Logs a failed pass of a Codex Work sync once per distinct failure ("Codex Work <what>
// sync deferred"); a good pass forgets the last failure, so a later one is logged again.
void note_codex_work_pass(const Status& st, std::optional<std::string>& last_error, std::string_view what);

// The Codex switch and the history retention of the settings.
struct CodexWorkSwitch {
  bool codex = false;
  std::uint32_t retention_days = 0;
};

// What the Codex desktop monitors need of the application.
struct CodexWorkServices {
  // The switch, read under the settings lock; off without settings.
  std::function<CodexWorkSwitch()> read_switch;
  // Takes the settings lock and reads the switch; when `wanted` holds for it, takes the
  // store lock too (settings first, then store) and runs `apply`. None when not wanted.
  std::function<std::optional<Result<bool>>(const std::function<bool(const CodexWorkSwitch&)>& wanted,
                                            const std::function<Result<bool>(TaskStore&)>& apply)>
      settings_then_store;
  // Runs `apply` under the store lock alone; an error without a store.
  std::function<Result<bool>(const std::function<Result<bool>(TaskStore&)>& apply)> with_store;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
};

// What the catalogue monitor keeps from pass to pass.
struct CatalogSyncState {
  std::optional<std::int64_t> last_revision;
  std::optional<std::chrono::steady_clock::time_point> last_full_read;
  std::set<std::string, std::less<>> seen_event_ids;
  std::set<std::string, std::less<>> skipped_rows;  // rows without a title, logged once each
};

// The first row's integer of "SELECT catalog_revision FROM local_thread_catalog_metadata
// WHERE id = 1"; an error when there is no row or it is no integer.
Result<std::int64_t> query_codex_work_catalog_revision(sqlite::Statement& statement);

// The discovered event of one catalogue thread: id "codex-work:<uuid>:<ms>:<digest>",
// the digest being the first 8 bytes of the SHA-256 of the trimmed title in 16 hex
// digits; the title is absent when it trims to nothing.
TaskEvent codex_work_catalog_event(const std::string& uuid, std::int64_t updated_ms, std::string_view title);

// One pass: nothing while the switch is off, retention is 0 or the database is missing;
// otherwise the revision, and a full read of the last 24 hours when the revision moved,
// there was none yet or the last is 60 s old; new events are applied under the settings
// and store locks and a changed task is broadcast. The error text of a failed pass.
Status sync_codex_work_catalog(const CodexWorkServices& services, const std::filesystem::path& db_path,
                               CatalogSyncState& state, const WorkClock& clock);

// The thread "qm-codex-cat": a pass at once and then every 3 seconds until
// stopped; a failed pass logs "Codex Work catalog sync deferred" once per distinct text.
class CodexWorkCatalogMonitor {
 public:
  CodexWorkCatalogMonitor(std::filesystem::path db_path, CodexWorkServices services, WorkClock clock = {});
  ~CodexWorkCatalogMonitor();
  CodexWorkCatalogMonitor(const CodexWorkCatalogMonitor&) = delete;
  CodexWorkCatalogMonitor& operator=(const CodexWorkCatalogMonitor&) = delete;

  // Starts the thread; the system's error text on failure.
  Status start();
  // Stops and joins the thread. Safe to call twice.
  void stop();
  // One pass with the thread's logging rule (the thread's body; tests call it directly).
  void pass();
  // From then on, while the catalogue does not exist, the thread sleeps until it appears
  // instead of passing every 3 seconds. Called before start(); `watchers` outlives the
  // monitor.
  void sleep_while_absent(platform::DirectoryWatcherFactory& watchers);

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  std::filesystem::path db_path_;
  CodexWorkServices services_;
  WorkClock clock_;
  CatalogSyncState state_;
  std::optional<std::string> last_error_;
  std::unique_ptr<PresenceGate> gate_;
  ServiceThread thread_;
};

// The start step: none (success without a monitor) when there is no Codex home;
// otherwise a started monitor over "<home>/sqlite/codex.db" (which need not exist),
// sleeping while it is absent when `watchers` is given.
Result<std::shared_ptr<CodexWorkCatalogMonitor>> start_codex_work_catalog_monitor(
    const platform::KnownFolders& folders, CodexWorkServices services, WorkClock clock = {},
    platform::DirectoryWatcherFactory* watchers = nullptr);

}  // namespace quillmoth::monitors
