// The Antigravity usage collector: the background thread that runs a pass every 15
// seconds while the app runs and a conversation folder exists (and sleeps until one
// appears while none does), and the one-off repair pass of tallyfix.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/service_thread.h"
#include "ipc/event_sink.h"
#include "platform/directory_watcher.h"
#include "usage/usage_collector.h"
#include "usage/usage_status.h"
#include "base/util/result.h"

namespace quillmoth {

inline constexpr std::string_view kAntigravityThreadName = "quillmoth-antigravity-usage";
inline constexpr std::string_view kAntigravityWatchThreadName = "qm-watch-antig";
inline constexpr std::chrono::seconds kAntigravityPause{15};

// The running collector "quillmoth-antigravity-usage" (system name "quillmoth-antig"):
// a pass over the conversation folders under the store lock, "usage-updated" when rows
// changed, the status, 15 seconds' pause, until stopped. While none of the folders exists
// and `watchers` is given, the pause lasts until one appears (PresenceGate), then a pass
// follows at once. Its thread is joined by stop() or by destruction.
class AntigravityCollector {
 public:
  AntigravityCollector() = default;
  ~AntigravityCollector() { stop(); }
  AntigravityCollector(const AntigravityCollector&) = delete;
  AntigravityCollector& operator=(const AntigravityCollector&) = delete;

  // Starts the thread over `folders` (the conversation folders, see
  // antigravity_conversations_dir). `status` and `events` may be null; when given they
  // must outlive the collector or the next stop(). Fails with the thread's error, or when
  // it is already running. `watchers`, when given, must outlive the next stop().
  Status start(StoreRunner with_store, UsageStatus* status, EventSink* events,
               std::vector<std::filesystem::path> folders, platform::DirectoryWatcherFactory* watchers = nullptr,
               std::chrono::milliseconds pause = kAntigravityPause);

  // Ends the pause at once or waits out the pass under way, then joins the thread. Safe
  // when never started, and when called twice.
  void stop();

 private:
  ServiceThread thread_;
};

// The repair pass over the settings, cache directory and conversation folders of
// `folders`: its own store connection, an empty cache, one line on `out`.
// Fails with "Antigravity 部分数据源未完成补录，可安全重试" when a source failed.
Status repair_antigravity_usage(const platform::KnownFolders& folders, std::ostream& out);

}  // namespace quillmoth
