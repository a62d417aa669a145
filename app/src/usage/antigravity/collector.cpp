/*
 * Scans the Antigravity conversations into the task store, either repeatedly on a background
 * thread or once for a console command. The collector packs a whole pass into one closure, which
 * its thread runs before each pause. The repair opens its own store and makes the same scan on the
 * caller's thread. Both turn the scan summary into a state and message through
 * antigravity_status_text.
 */
#include "usage/antigravity/collector.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "settings/cache_dir_setting.h"
#include "seams/presence_gate.h"
#include "base/stop_wait.h"
#include "ipc/event_table.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "usage/antigravity/scan.h"

namespace quillmoth {

Status AntigravityCollector::start(StoreRunner with_store, UsageStatus* status, EventSink* events,
                                   std::vector<std::filesystem::path> folders,
                                   platform::DirectoryWatcherFactory* watchers, std::chrono::milliseconds pause) {
  if (thread_.running()) return fail("the Antigravity usage collector is already running");
  // Kept alive by the closure from pass to pass; a later start() begins with an empty one.
  auto cache = std::make_shared<AntigravityScanCache>();
  std::shared_ptr<PresenceGate> gate;
  // Has to come before the closure below, which moves the folders away.
  if (watchers) gate = std::make_shared<PresenceGate>(folders, *watchers, kAntigravityWatchThreadName);
  auto pass = [with_store = std::move(with_store), status, events, folders = std::move(folders), cache] {
    AntigravityScanSummary summary;
    with_store([&](TaskStore& store) { summary = scan_antigravity_conversation(store, folders, *cache); });
    // Sent after the store runner has returned, so listeners are not called from inside it.
    if (summary.changes > 0 && events) events->emit(events::kUsageUpdated, nullptr);
    auto [state, message] = antigravity_status_text(summary);
    update_usage_status(status, "antigravity", state, message);
  };
  return thread_.start(kAntigravityThreadName, [pass = std::move(pass), gate, pause](std::stop_token stop) {
    while (true) {
      pass();
      // Without a conversation folder a pass finds nothing: sleep until one appears.
      if (gate && !gate->any_present()) {
        // A false result means stop was requested. Otherwise a folder has appeared and the loop
        // goes straight into a pass.
        if (!gate->wait(stop)) return;
      } else if (wait_or_stop(stop, pause)) {
        return;
      }
    }
  });
}

void AntigravityCollector::stop() { thread_.stop(); }

namespace {

// An unknown state is returned unchanged, as a view of the caller's text, which must outlive the
// result.
std::string_view antigravity_state_label(std::string_view state) {
  if (state == "watching") return "正常";
  if (state == "partial") return "部分完成";
  if (state == "missing") return "未找到";
  if (state == "unavailable") return "不可用";
  if (state == "error") return "出错";
  return state;
}

}  // namespace

Status repair_antigravity_usage(const platform::KnownFolders& folders, std::ostream& out) {
  auto settings = load_settings(folders);
  auto dir = apply_cache_dir_setting(folders, settings.app.cache_directory);
  if (!dir) return std::unexpected(dir.error());
  auto store = open_task_store(*dir / "tasks.sqlite");
  if (!store) return std::unexpected(store.error());
  AntigravityScanCache cache;
  AntigravityScanSummary summary =
      scan_antigravity_conversation(*store, antigravity_conversations_dir(folders), cache);
  auto [state, message] = antigravity_status_text(summary);
  // A line for a person at a console: in Chinese throughout, as the message is.
  out << fmt::format("Antigravity：{} 处变更；状态：{}；{}\n", summary.changes, antigravity_state_label(state), message)
      << std::flush;
  // Checked after the line is printed, so the changes made are reported even when the command
  // fails.
  if (summary.failed_sources > 0) return fail("Antigravity 部分数据源未完成补录，可安全重试");
  return {};
}

}  // namespace quillmoth
