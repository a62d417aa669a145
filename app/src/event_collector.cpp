#include "event_collector.h"

#include <pthread.h>

#include <algorithm>

#include "agent_homes.h"
#include "domain/surface_state.h"
#include "domain/task_record.h"
#include "domain/task_text.h"
#include "normalizer.h"
#include "paths.h"
#include "repository/task_reads.h"
#include "repository/tasks.h"
#include "util/atomic_file.h"
#include "util/json_nesting.h"
#include "util/log.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "event_collector";

// An unbounded queue of notices from the watcher to the inbox thread.
class NoticeChannel {
 public:
  void send(platform::ChangeNotice notice) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(notice));
    }
    cv_.notify_one();
  }
  // The next notice; none once the channel is closed and empty.
  std::optional<platform::ChangeNotice> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::ChangeNotice> queue_;
  bool closed_ = false;
};

bool is_inbox_file(const fs::path& path) { return path.extension() == ".json"; }

// Creation, a completed write and a rename into the folder mean a file to process.
// Plain data writes are left out on purpose: a writer that does not use temp-and-rename
// would otherwise be read half-way and its file isolated as invalid JSON; its close
// brings the notice instead.
bool is_processing_kind(platform::ChangeKind kind) {
  using K = platform::ChangeKind;
  return kind == K::close_write || kind == K::rename_to || kind == K::any;
}

void watch_task_inbox(CollectorApp& app, NoticeChannel& channel) {
  ::pthread_setname_np(::pthread_self(), "quillmoth-inbox");
  while (auto notice = channel.receive()) {
    if (notice->error) {
      log::warn(kLog, "inbox watcher error", {{"error", *notice->error}});
      // Lost notices (a queue overflow) leave files behind; take them up now.
      drain_inbox(app);
      continue;
    }
    if (!is_processing_kind(notice->kind)) continue;
    for (const auto& path : notice->paths) process_inbox_file(app, path);
  }
}

}  // namespace

struct CollectorApp::Inbox {
  NoticeChannel channel;
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  std::thread thread;
};

CollectorApp::CollectorApp(EventSink& events, SettingsState& settings) : events_(events), settings_(settings) {}

CollectorApp::~CollectorApp() {
  if (!inbox_) return;
  inbox_->watcher.reset();
  inbox_->channel.close();
  if (inbox_->thread.joinable()) inbox_->thread.join();
}

void CollectorApp::register_store(TaskStore store) {
  auto state = std::make_shared<CollectorState>(std::move(store));
  std::lock_guard lock(mutex_);
  collector_ = std::move(state);
}

std::shared_ptr<CollectorState> CollectorApp::collector() const {
  std::lock_guard lock(mutex_);
  return collector_;
}

Status start_inbox_watcher(CollectorApp& app) {
  if (auto made = ensure_app_directories(); !made) return fail(made.error());
  auto inbox = std::make_unique<CollectorApp::Inbox>();
  NoticeChannel* channel = &inbox->channel;
  auto watcher = platform::directory_watchers().create(
      [channel](platform::ChangeNotice n) { channel->send(std::move(n)); }, std::chrono::milliseconds(500));
  if (!watcher) return fail(watcher.error());
  inbox->watcher = std::move(*watcher);
  if (auto watching = inbox->watcher->watch(current_cache_dir() / "inbox", false); !watching) {
    return fail(watching.error());
  }
  // The watch is in place before the drain: a file renamed in meanwhile is either
  // drained or noticed; handling it twice finds it gone or a duplicate.
  drain_inbox(app);
  try {
    inbox->thread = std::thread([&app, channel] { watch_task_inbox(app, *channel); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  std::lock_guard lock(app.mutex_);
  app.inbox_ = std::move(inbox);
  return {};
}

Result<std::vector<fs::path>> collect_inbox_entries(const fs::path& inbox) {
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> paths;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_inbox_file(it->path())) paths.push_back(it->path());
  }
  return paths;
}

void drain_inbox(CollectorApp& app) {
  auto entries = collect_inbox_entries(current_cache_dir() / "inbox");
  if (!entries) return;
  // fs::path compares component by component, each name as bytes.
  std::sort(entries->begin(), entries->end());
  for (const auto& path : *entries) process_inbox_file(app, path);
}

void isolate_inbox_file(const fs::path& path, std::string_view reason) {
  log::warn(kLog, "isolating inbox file", {{"file", path.string()}, {"reason", truncate_for_log(reason)}});
  fs::path folder = current_cache_dir() / "inbox-failed";
  fs::path target = folder / (path.has_filename() ? path.filename() : fs::path("event.json"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::rename(path, target, ec);
  if (!ec) return;
  fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
  // When the copy fails as well the file stays in the inbox for the next drain.
  if (!ec) fs::remove(path, ec);
}

bool adapter_enabled(CollectorApp& app, TaskSource source) {
  return app.settings().with_lock(
      [&](PersistedSettings& s) { return adapter_switch_on(s.app.adapters, source); });
}

void broadcast_task_list(CollectorApp& app) {
  auto collector = app.collector();
  if (!collector) return;
  auto tasks = collector->with_store([](TaskStore& store) { return load_recent_tasks(store); });
  if (!tasks) {
    log::error(kLog, "list tasks failed", {{"error", tasks.error()}});
    return;
  }
  SurfaceState surface = derive_surface_state(*tasks);
  app.events().emit("tasks-updated", task_records_json(*tasks));
  app.events().emit("surface-updated", surface_state_json(surface));
}

void process_inbox_file(CollectorApp& app, const fs::path& path) {
  if (!is_inbox_file(path)) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;

  auto text = read_whole_file(path);
  if (!text) {
    log::warn(kLog, "failed to read inbox file", {{"error", text.error()}, {"file", path.string()}});
    return;
  }
  if (text->empty()) return;

  // Too deep a document is refused before parsing: the normaliser copies parts of it.
  auto doc = json_nesting_within(*text) ? nlohmann::json::parse(*text, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
  if (doc.is_discarded()) {
    isolate_inbox_file(path, "invalid json");
    return;
  }
  std::optional<TaskSource> hint;
  if (doc.is_object()) {
    if (auto it = doc.find("source"); it != doc.end() && it->is_string()) {
      hint = task_source_from_text(it->get_ref<const std::string&>());
    }
  }
  auto event = normalize_hook_payload_source(doc, hint);
  if (!event) {
    isolate_inbox_file(path, event.error());
    return;
  }
  if (event->source == TaskSource::cursor) {
    if (auto title = read_cursor_composer_title(event->task_id)) event->title = std::move(title);
  }
  if (!adapter_enabled(app, event->source)) {
    log::info(kLog, "adapter disabled; dropping event", {{"source", std::string(task_source_text(event->source))}});
    fs::remove(path, ec);
    return;
  }

  auto collector = app.collector();
  if (!collector) return;
  bool failed = false;
  auto outcome = collector->with_store([&](TaskStore& store) {
    auto applied = apply_task_event(store, *event);
    if (!applied) {
      log::error(kLog, "repository apply failed", {{"error", applied.error()}, {"event_id", event->event_id}});
      isolate_inbox_file(path, "repository error");  // still under the store lock
      failed = true;
    }
    return applied;
  });
  if (failed) return;

  fs::remove(path, ec);
  std::uint32_t days =
      app.settings().with_lock([](PersistedSettings& s) { return s.app.history_retention_days; });
  collector->with_store([&](TaskStore& store) { (void)prune_task_history(store, days); });

  if (!outcome->has_value()) {
    log::debug(kLog, "duplicate event ignored", {{"event_id", event->event_id}});
    return;
  }
  broadcast_task_list(app);
}

}  // namespace quillmoth
