// The running collector: its thread, the watches of the log folders and when it scans.
#include "usage/usage_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <system_error>

#include "base/notice_queue.h"
#include "base/service_thread.h"
#include "base/util/directory_listing.h"
#include "base/util/log.h"
#include "seams/presence_gate.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "usage_collector";

// The collector's thread and the parse threads it starts (which take on its priority)
// give way to the application's own threads: a first collection keeps every core busy,
// and the panel's commands and the windows should not queue behind it for a processor.
constexpr int kUsageThreadNice = 5;
void run_usage_thread_in_background() {
  // Linux gives each thread a nice value of its own; a failure leaves it as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kUsageThreadNice);
}

}  // namespace

std::vector<fs::path> usage_log_folders(const UsageCollectorContext& context) {
  std::vector<fs::path> folders;
  if (context.codex_home) {
    folders.push_back(*context.codex_home / "sessions");
    folders.push_back(*context.codex_home / "archived_sessions");
  }
  if (context.grok_home) folders.push_back(*context.grok_home / "logs");
  return folders;
}

struct UsageCollectorService::Running {
  std::shared_ptr<NoticeQueue> queue = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  std::unique_ptr<UsageCollector> collector;
  std::chrono::steady_clock::time_point last_scan{};
  std::vector<fs::path> wanted;        // the log folders
  std::set<fs::path> watched;          // log folders under their recursive watch
  std::set<fs::path> lookouts;         // folders above missing log folders, watched flat
  bool present = false;                // a log folder exists
  bool blind = false;                  // a watch failed: the timed scans stay on
  std::atomic<bool> stopping{false};   // stop() was called: an ingest under way ends early
  ServiceThread thread;

  // Watches every log folder that exists now, and for each missing one the nearest
  // existing folder above it, so that its creation is noticed. True when a log folder
  // came under its watch.
  bool refresh_watches() {
    bool grew = false;
    present = false;
    // A folder removed took its watch along; should it come back it is watched anew.
    auto gone = [](const fs::path& p) {
      std::error_code ec;
      return !fs::is_directory(p, ec);
    };
    std::erase_if(watched, gone);
    std::erase_if(lookouts, gone);
    for (const fs::path& folder : wanted) {
      // Again after each new lookout: the folder may have appeared before its watch did.
      while (true) {
        std::error_code ec;
        if (fs::is_directory(folder, ec)) {
          present = true;
          if (watched.insert(folder).second) {
            if (auto s = watcher->watch(folder, true); !s) {
              blind = true;
              log::warn(kTarget, "usage watcher unavailable; periodic scan remains active", {{"error", s.error()}});
            }
            grew = true;
          }
          break;
        }
        fs::path above = nearest_existing_folder(folder);
        if (above.empty()) {
          blind = true;
          break;
        }
        if (!lookouts.insert(above).second) break;
        if (auto s = watcher->watch(above, false); !s) {
          blind = true;
          log::warn(kTarget, "usage watcher unavailable; periodic scan remains active", {{"error", s.error()}});
          break;
        }
      }
    }
    return grew;
  }
};

UsageCollectorService::UsageCollectorService() = default;
UsageCollectorService::~UsageCollectorService() { stop(); }

Status UsageCollectorService::start(UsageCollectorContext context, platform::DirectoryWatcherFactory& watchers) {
  if (running_) return fail("the usage collector is already running");
  auto running = std::make_unique<Running>();
  auto created = watchers.create(NoticeQueue::feeder(running->queue), std::chrono::milliseconds(750), kUsageWatchThreadName);
  if (!created) return std::unexpected(created.error());
  running->watcher = std::move(*created);
  running->wanted = usage_log_folders(context);
  running->refresh_watches();
  const std::chrono::milliseconds interval = context.scan_interval;
  context.stopping = [r = running.get()] { return r->stopping.load(std::memory_order_relaxed); };
  running->collector = std::make_unique<UsageCollector>(std::move(context));
  // A scan at once and whenever the interval has passed since the last while a log folder
  // exists; notices between. Without one a scan finds nothing: only a notice wakes it.
  Running* r = running.get();
  auto scan = [r] {
    r->collector->set_watches_live(!r->blind);
    r->collector->scan_usage_logs();
    r->last_scan = std::chrono::steady_clock::now();
  };
  NoticeHandlers handlers;
  handlers.first = [scan] {
    run_usage_thread_in_background();
    scan();
  };
  handlers.deadline = [r, interval]() -> std::optional<NoticeHandlers::TimePoint> {
    if (!r->present && !r->blind) return std::nullopt;
    return r->last_scan + interval;
  };
  handlers.on_notice = [r](const platform::ChangeNotice& notice) { r->collector->on_notice(notice); };
  handlers.after = [r, scan, interval] {
    const bool grew = r->refresh_watches();
    const bool timed = r->present || r->blind;
    if (grew || (timed && std::chrono::steady_clock::now() - r->last_scan >= interval)) scan();
  };
  if (auto st = running->thread.start_notices(kUsageThreadName, running->queue, std::move(handlers)); !st) return st;
  running_ = std::move(running);
  return {};
}

void UsageCollectorService::stop() {
  if (!running_) return;
  // No notice arrives once the watcher is gone; the thread then ends its wait, or its
  // scan with the group it is writing.
  running_->stopping = true;
  running_->watcher.reset();
  running_->thread.stop();
  running_.reset();
}

}  // namespace quillmoth
