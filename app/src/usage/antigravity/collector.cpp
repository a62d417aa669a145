#include "usage/antigravity/collector.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/pass_loop.h"
#include "base/paths.h"
#include "ipc/event_table.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "usage/antigravity/scan.h"

namespace quillmoth {

namespace {
constexpr auto kPause = std::chrono::seconds(15);
}  // namespace

Status AntigravityCollector::start(StoreRunner with_store, UsageStatus* status, EventSink* events,
                                   std::vector<std::filesystem::path> folders) {
  if (thread_.joinable()) return fail("the Antigravity usage collector is already running");
  try {
    thread_ = std::jthread([this, with_store = std::move(with_store), status, events,
                            folders = std::move(folders)](std::stop_token stop) mutable {
      run(stop, std::move(with_store), status, events, std::move(folders));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void AntigravityCollector::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void AntigravityCollector::run(std::stop_token stop, StoreRunner with_store, UsageStatus* status,
                               EventSink* events, std::vector<std::filesystem::path> folders) {
  AntigravityScanCache cache;
  run_passes_until_stopped(stop, "quillmoth-antigravity-usage", kPause, [&] {
    AntigravityScanSummary summary;
    with_store([&](TaskStore& store) { summary = scan_antigravity_conversation(store, folders, cache); });
    if (summary.changes > 0 && events) events->emit(events::kUsageUpdated, nullptr);
    auto [state, message] = antigravity_status_text(summary);
    update_usage_status(status, "antigravity", state, message);
  });
}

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
  out << fmt::format("Antigravity: {} changes; {}: {}\n", summary.changes, state, message) << std::flush;
  if (summary.failed_sources > 0) return fail("Antigravity 部分数据源未完成补录，可安全重试");
  return {};
}

}  // namespace quillmoth
