#include "tasks/inbox_drain.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "platform/known_folders.h"
#include "tasks/agent_homes.h"
#include "tasks/inbox_apply.h"
#include "tasks/inbox_folders.h"
#include "tasks/relink_notice.h"
#include "tasks/store_relink.h"
#include "tasks/inbox_read.h"
#include "tasks/task_broadcast.h"
#include "tasks/task_text.h"
#include "seams/app_folder.h"
#include "base/paths.h"
#include "base/service_thread.h"
#include "base/util/atomic_file.h"
#include "base/util/directory_listing.h"
#include "base/util/errno_text.h"
#include "base/util/json_nesting.h"
#include "base/util/log.h"
#include "base/util/private_folder.h"
#include "ipc/event_table.h"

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
  // The next notice, or none when `until` came first (none: no time limit); `closed` is
  // set (and none given) once the channel is closed and empty.
  std::optional<platform::ChangeNotice> receive_until(std::optional<std::chrono::steady_clock::time_point> until,
                                                      bool& closed) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || poked_ || !queue_.empty(); };
    if (until) cv_.wait_until(lock, *until, ready);
    else cv_.wait(lock, ready);
    closed = closed_ && queue_.empty();
    if (queue_.empty()) return std::nullopt;
    auto n = std::move(queue_.front());
    queue_.pop_front();
    return n;
  }
  // The notices queued now, at most `max`, without waiting.
  std::vector<platform::ChangeNotice> take_ready(std::size_t max) {
    std::lock_guard lock(mutex_);
    std::vector<platform::ChangeNotice> out;
    while (!queue_.empty() && out.size() < max) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return out;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Wakes the receiver for something other than a notice; take_poke tells it.
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    cv_.notify_one();
  }
  bool take_poke() {
    std::lock_guard lock(mutex_);
    return std::exchange(poked_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::ChangeNotice> queue_;
  bool closed_ = false;
  bool poked_ = false;
};

bool is_inbox_file(const fs::path& path) { return path.extension() == ".json"; }

// "<name>.json.tmp": what the bridge and the bind test write before the rename.
bool is_inbox_temp_file(const fs::path& path) {
  return path.extension() == ".tmp" && path.stem().extension() == ".json";
}

// The names in `folder` that `wanted` takes, in byte order, entries the system cannot
// report passed over. Names rather than paths: a backlog holds tens of thousands of
// files, and a path costs many times its name.
template <class Wanted>
Result<std::vector<std::string>> list_names(const fs::path& folder, Wanted&& wanted) {
  std::vector<std::string> names;
  auto listed = for_each_directory_name(folder, [&](std::string_view name, unsigned char) {
    if (wanted(fs::path(name))) names.emplace_back(name);
  });
  if (!listed) return std::unexpected(listed.error());
  std::sort(names.begin(), names.end());
  return names;
}

// The files of a run: full paths, or the names of a listing of one folder.
class RunFiles {
 public:
  RunFiles(const std::vector<fs::path>& paths) : paths_(&paths) {}
  RunFiles(const fs::path& folder, const std::vector<std::string>& names) : folder_(&folder), names_(&names) {}
  std::size_t size() const { return paths_ ? paths_->size() : names_->size(); }
  fs::path operator[](std::size_t i) const { return paths_ ? (*paths_)[i] : *folder_ / (*names_)[i]; }

 private:
  const std::vector<fs::path>* paths_ = nullptr;
  const fs::path* folder_ = nullptr;
  const std::vector<std::string>* names_ = nullptr;
};

// How a run of files is announced and pruned: a drain or a sweep sends the task list
// every kDrainBroadcastEvery written files (or half a second) and at the end and prunes
// after every batch it read; the live path leaves the sending to its caller and prunes on
// the schedule.
enum class RunKind { drain, live };

// Processes `paths` in order: reads up to kInboxBatchFiles of them, then hands their
// events to the store (store_inbox_events) and reads the next. Once one finds the store
// busy or the disk full the rest are deferred untried, since each try would wait the
// store's whole busy timeout or meet the same full disk. Gives the number of written
// tasks not yet announced (always none for a drain).
std::size_t process_in_order(const InboxContext& app, const RunFiles& paths, std::stop_token stop = {},
                             RunKind kind = RunKind::drain) {
  constexpr auto kBroadcastPause = std::chrono::milliseconds(500);
  const bool drain = kind == RunKind::drain;
  bool kept = false;
  std::size_t unsent = 0;
  auto last_sent = std::chrono::steady_clock::now();
  std::vector<InboxEvent> batch;
  bool stopped = false;  // the rest stay in the inbox for the next start
  for (std::size_t next = 0; next < paths.size() && !stopped;) {
    if ((stopped = stop.stop_requested())) break;
    if (kept) {
      app.deferred->add(paths[next++]);
      continue;
    }
    batch.clear();
    for (; next < paths.size() && batch.size() < kInboxBatchFiles; ++next) {
      fs::path path = paths[next];
      if (auto event = read_inbox_event(app, path)) batch.push_back({std::move(path), std::move(*event)});
    }
    std::span<const InboxEvent> rest(batch);
    bool applied = false;
    while (!rest.empty()) {
      if ((stopped = stop.stop_requested())) break;
      const std::size_t room = drain ? kDrainBroadcastEvery - unsent : std::numeric_limits<std::size_t>::max();
      const InboxStoreRun run = store_inbox_events(app, rest, room);
      applied = applied || run.done > 0;
      unsent += run.written;
      rest = rest.subspan(run.done);
      if (run.result != InboxFileResult::handled) {
        for (const auto& file : rest) app.deferred->add(file.path);
        kept = true;
        break;
      }
      if (drain && (unsent >= kDrainBroadcastEvery ||
                    (unsent > 0 && std::chrono::steady_clock::now() - last_sent >= kBroadcastPause))) {
        broadcast_task_list(app.store.get(), app.events);
        unsent = 0;
        last_sent = std::chrono::steady_clock::now();
      }
    }
    if (applied && (drain || app.prunes->take_due(std::chrono::steady_clock::now()))) {
      prune_inbox_history(app);
      if (drain) app.prunes->ran(std::chrono::steady_clock::now());
    }
  }
  if (drain && unsent > 0) {
    broadcast_task_list(app.store.get(), app.events);
    unsent = 0;
  }
  // The heap grew with the backlog (file texts, documents, task lists): give it back.
  if (paths.size() >= kDrainTrimAfter) ::malloc_trim(0);
  return unsent;
}

// Creation, a completed write and a rename into the folder mean a file to process.
// Plain data writes are left out on purpose: a writer that does not use temp-and-rename
// would otherwise be read half-way and its file isolated as invalid JSON; its close
// brings the notice instead.
bool is_processing_kind(platform::ChangeKind kind) {
  using K = platform::ChangeKind;
  return kind == K::close_write || kind == K::rename_to || kind == K::any;
}

// Whether a later sweep has anything to do: a deferred file, or a temporary file of any
// age (one too young to take up now may be left behind).
bool sweep_wanted(const InboxContext& app) {
  if (!app.deferred->empty()) return true;
  for (const fs::path& inbox : inbox_folders(app)) {
    auto temps = list_names(inbox, is_inbox_temp_file);
    if (!temps || !temps->empty()) return true;  // unlisted: look again later rather than never
  }
  return false;
}

// The task list of the live path, at most once per kTaskListFrame: a write after a quiet
// frame goes out at once, later ones of the same frame together at its end.
class FrameBroadcast {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameBroadcast(const InboxContext& app) : app_(app) {}
  void written(Clock::time_point now) {
    if (!due_) due_ = std::max(now, last_sent_ + kTaskListFrame);
  }
  // When the pending list is to go out; none when nothing is pending.
  std::optional<Clock::time_point> due() const { return due_; }
  // Sends the pending list when it is due at `now` (or whenever, with `now` none).
  void send_due(std::optional<Clock::time_point> now) {
    if (!due_ || (now && *now < *due_)) return;
    broadcast_task_list(app_.store.get(), app_.events);
    last_sent_ = Clock::now();
    due_.reset();
  }

 private:
  const InboxContext& app_;
  Clock::time_point last_sent_{};
  std::optional<Clock::time_point> due_;
};

// The inbox folders looked at again: the ones watched anew are drained, since the bridge
// may have written into them before their watch began.
// Whether `inbox` still holds an event file, or one being written.
bool holds_event_files(const fs::path& inbox) {
  auto names = list_names(inbox, [](const fs::path& p) { return is_inbox_file(p) || is_inbox_temp_file(p); });
  return names && !names->empty();  // one that cannot be listed is gone, or nothing is read from it
}

// The inbox the settings name now, where the bridge writes: read from now on when it is
// not one of the start's. One named before is read on until it is empty, for the grace
// time after the settings stopped naming it (a bridge that read them just before may be
// writing still); then it is left. The store stays the one in use: the events of every
// inbox go into it, where they meet the events of the others (an event stored already
// is not stored again), and the next start on the new folder takes them over with the
// rest of the store.
void follow_named_inbox(const InboxContext& app, InboxFolderWatch& folders) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<fs::path> named =
      named_inbox_folder(app.folders, app.settings.with_lock([](PersistedSettings& s) { return s.app.cache_directory; }));
  const auto starts = inbox_folders_of(app.cache_dir, default_app_data_dir(app.folders));
  if (named && std::any_of(starts.begin(), starts.end(), [&](const fs::path& s) { return same_directory(s, *named); })) {
    named.reset();
  }
  if (app.followed->name(named, now)) {
    folders.add(*named);
    log::info(kLog, "inbox folder of the new cache directory read", {{"folder", named->string()}});
  }
  for (const fs::path& left : app.followed->unnamed_past_grace(now)) {
    if (holds_event_files(left)) continue;
    folders.drop(left);
    app.followed->remove(left);
    log::info(kLog, "inbox folder no longer named left", {{"folder", left.string()}});
  }
}

void check_inbox_folders(const InboxContext& app, InboxFolderWatch& folders, platform::DirectoryWatcher& watcher,
                         std::stop_token stop) {
  follow_named_inbox(app, folders);
  const auto anew = folders.check(watcher);
  keep_store_at_its_path(app);
  for (const fs::path& inbox : anew) drain_inbox_folder(app, inbox, stop);
}

// When the folders are looked at next: soon while a folder's coming or going could pass
// unnoticed, else only now and then, as notices tell of it.
std::chrono::steady_clock::time_point next_inbox_folder_check(const InboxContext& app, const InboxFolderWatch& folders,
                                                              const platform::DirectoryWatcher& watcher) {
  return std::chrono::steady_clock::now() + (folders.notices_suffice(watcher) ? app.folder_recheck : app.folder_check);
}

struct WatchedInbox {
  NoticeChannel& channel;
  InboxFolderWatch& folders;
  platform::DirectoryWatcher& watcher;
};

void watch_task_inbox(const InboxContext& app, WatchedInbox inbox, std::stop_token stop) {
  NoticeChannel& channel = inbox.channel;
  // The files that waited for the start come first, here rather than on the starting
  // thread: the window is up and answering while a backlog drains.
  drain_inbox(app, stop);
  // The settings may have named another folder since the start's look.
  check_inbox_folders(app, inbox.folders, inbox.watcher, stop);
  // Sweeps run while they have something to do; then the thread sleeps until a notice,
  // which arms them again (a temporary file may have appeared, a file may be deferred),
  // or until the next look at the folders.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> next_sweep = Clock::now() + kInboxSweepInterval;
  Clock::time_point next_check = next_inbox_folder_check(app, inbox.folders, inbox.watcher);
  FrameBroadcast lists(app);
  for (;;) {
    bool closed = false;
    Clock::time_point wake = next_check;
    if (next_sweep && *next_sweep < wake) wake = *next_sweep;
    if (auto due = lists.due(); due && *due < wake) wake = *due;
    auto notice = channel.receive_until(wake, closed);
    if (closed) break;
    lists.send_due(Clock::now());
    if (channel.take_poke() || Clock::now() >= next_check) {
      check_inbox_folders(app, inbox.folders, inbox.watcher, stop);
      next_check = next_inbox_folder_check(app, inbox.folders, inbox.watcher);
    }
    if (next_sweep && Clock::now() >= *next_sweep) {
      sweep_inbox(app);
      next_sweep.reset();
      if (sweep_wanted(app)) next_sweep = Clock::now() + kInboxSweepInterval;
    }
    if (!notice) continue;
    if (!next_sweep) next_sweep = Clock::now() + kInboxSweepInterval;
    // This notice and those that queued up behind it while the last ones were applied
    // make one run, in their order.
    std::vector<platform::ChangeNotice> notices;
    notices.push_back(std::move(*notice));
    std::size_t listed = notices.back().paths.size();
    if (listed < kInboxBatchFiles) {
      for (auto& more : channel.take_ready(kInboxBatchFiles - listed)) notices.push_back(std::move(more));
    }
    std::vector<fs::path> paths;
    std::set<fs::path> seen;
    bool lost_notices = false;
    bool folder_went = false;
    const std::vector<fs::path>& inboxes = inbox.folders.inboxes();
    for (const auto& n : notices) {
      if (n.error) {
        log::warn(kLog, "inbox watcher error", {{"error", *n.error}});
        lost_notices = true;
        // A watched folder gone (an inbox or a lookout above one): looked at at once.
        folder_went = folder_went || n.fault == platform::WatchFault::lost;
        continue;
      }
      if (moves_an_inbox_folder(n, inboxes)) folder_went = true;
      if (!is_processing_kind(n.kind)) continue;
      for (const auto& path : n.paths) {
        const bool in_inbox = std::find(inboxes.begin(), inboxes.end(), path.parent_path()) != inboxes.end();
        if (in_inbox && seen.insert(path).second) paths.push_back(path);
      }
    }
    if (!paths.empty()) keep_store_at_its_path(app);
    if (!paths.empty() && process_in_order(app, paths, {}, RunKind::live) > 0) lists.written(Clock::now());
    lists.send_due(Clock::now());
    if (folder_went) {
      check_inbox_folders(app, inbox.folders, inbox.watcher, stop);
      next_check = next_inbox_folder_check(app, inbox.folders, inbox.watcher);
    }
    // Lost notices (a queue overflow) leave files behind; take them up now.
    if (lost_notices) drain_inbox(app, stop);
  }
  // The last list keeps to the frame too; the thread ends right after it.
  if (auto due = lists.due()) std::this_thread::sleep_until(*due);
  lists.send_due(std::nullopt);
}

}  // namespace

// Before more events go into a store whose file went away: what is written into a
// deleted file is lost at the next start. A folder at the path that is not the user's
// sound folder any more is not used: the store goes into the application folder, whose
// inbox is read too and into which the bridge then writes.
void keep_store_at_its_path(const InboxContext& app) {
  if (!app.store) return;
  auto relinked = app.store_relinker->look(*app.store, default_app_data_dir(app.folders));
  if (!relinked) {
    // Nowhere to go yet (a folder that cannot be made): the open store holds on, and the
    // next look tries again.
    log::debug(kLog, "task store not opened again yet", {{"error", relinked.error().text()}});
    return;
  }
  if (!*relinked) return;
  const StoreRelink& relink = **relinked;
  if (relink.gone_from) {
    log::warn(kLog, "task store file gone and its folder refused; opened in the application folder",
              {{"path", relink.path.string()}, {"gone from", relink.gone_from->string()},
               {"why", relink.refused.value_or("")}, {"tasks", std::to_string(relink.tasks)}});
  } else {
    log::warn(kLog, "task store file gone; opened again at its path",
              {{"path", relink.path.string()}, {"tasks", std::to_string(relink.tasks)}});
  }
  tell_relinked(app.notices.get(), &app.settings, std::string(kStoreRelinkedNotice), store_relinked_notice(relink),
                relink.refused);
}


struct InboxWatcher::Running {
  explicit Running(const InboxContext& app) : folders(inbox_folders(app), *app.notices) {}
  NoticeChannel channel;
  InboxFolderWatch folders;
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  ServiceThread thread;
};

InboxWatcher::InboxWatcher(InboxContext context) : context_(std::move(context)) {}

InboxWatcher::~InboxWatcher() { stop(); }

void InboxWatcher::follow_settings() {
  std::lock_guard lock(running_mutex_);
  if (running_) running_->channel.poke();
}

void InboxWatcher::stop() {
  std::lock_guard lock(running_mutex_);
  if (!running_) return;
  running_->thread.request_stop();  // a drain under way ends between two files
  running_->channel.close();        // later notices are dropped, queued ones processed
  running_->thread.stop();
  // The thread watches folders anew; the watch ends once it is gone.
  running_->watcher.reset();
  running_.reset();
}

Status start_inbox_watcher(InboxWatcher& inbox, platform::DirectoryWatcherFactory& watchers) {
  const InboxContext& app = inbox.context_;
  // Folders that cannot be made now (the cache folder removed, or a file in its place)
  // end no start: the watch below says so and looks for them until they are back.
  if (auto made = ensure_app_directories(app.folders, app.cache_dir); !made) {
    log::warn(kLog, "inbox folders not made", {{"folder", app.cache_dir.string()}, {"error", made.error().text()}});
  }
  auto running = std::make_unique<InboxWatcher::Running>(app);
  // The bridge falls back to the application folder's inbox; there it is watched from
  // the start. Should it not be made now, the bridge makes it and a check finds it.
  for (std::size_t i = 1; i < running->folders.inboxes().size(); ++i) {
    (void)make_private_folder(running->folders.inboxes()[i], false);
  }
  NoticeChannel* channel = &running->channel;
  // Only the notices that can bring a file to process are queued, and those of an inbox
  // folder itself (or one above it) coming or going: a drain's own deletions would
  // otherwise pile up unread behind it, one notice per file, and the lookouts' notices of
  // every other entry beside the inboxes would wake the thread for nothing.
  auto watcher = watchers.create(
      [channel, starts = running->folders.inboxes(), followed = app.followed](platform::ChangeNotice n) {
        std::vector<fs::path> inboxes = starts;
        for (fs::path& f : followed->list()) inboxes.push_back(std::move(f));
        if (!concerns_inbox_folders(n, inboxes)) return;
        if (n.error || is_processing_kind(n.kind) || moves_an_inbox_folder(n, inboxes)) channel->send(std::move(n));
      },
      std::chrono::milliseconds(500), kInboxWatchThreadName);
  if (!watcher) return fail(watcher.error());
  running->watcher = std::move(*watcher);
  if (auto watching = running->folders.start(*running->watcher); !watching) return fail(watching.error());
  // The watch is in place before the thread's drain: a file renamed in meanwhile is
  // either drained or noticed; handling it twice finds it gone or a duplicate.
  WatchedInbox watched{*channel, running->folders, *running->watcher};
  if (auto st = running->thread.start(kInboxThreadName, [&app, watched](std::stop_token stop) {
        watch_task_inbox(app, watched, std::move(stop));
      });
      !st) {
    return st;
  }
  std::lock_guard lock(inbox.running_mutex_);
  inbox.running_ = std::move(running);
  return {};
}

std::vector<fs::path> inbox_folders(const InboxContext& app) {
  auto out = inbox_folders_of(app.cache_dir, default_app_data_dir(app.folders));
  for (fs::path& f : app.followed->list()) out.push_back(std::move(f));
  return out;
}

DeferredInboxFiles::DeferredInboxFiles(std::chrono::milliseconds first_pause, std::chrono::milliseconds max_pause)
    : first_pause_(first_pause), max_pause_(std::max(first_pause, max_pause)) {}

bool DeferredInboxFiles::disk_full(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const bool began = !disk_full_;
  pause_ = began ? first_pause_ : std::min(max_pause_, pause_ * 2);
  disk_full_ = true;
  retry_at_ = now + pause_;
  return began;
}

bool DeferredInboxFiles::pausing(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return disk_full_ && now < retry_at_;
}

bool DeferredInboxFiles::applied() {
  std::lock_guard lock(mutex_);
  return std::exchange(disk_full_, false);
}

void DeferredInboxFiles::add(const fs::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool DeferredInboxFiles::empty() const {
  std::lock_guard lock(mutex_);
  return paths_.empty();
}

std::vector<fs::path> DeferredInboxFiles::take() {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out(paths_.begin(), paths_.end());
  paths_.clear();
  return out;
}

std::vector<fs::path> collect_stale_inbox_temp_files(const fs::path& inbox, std::chrono::seconds min_age) {
  std::vector<fs::path> out;
  auto names = list_names(inbox, is_inbox_temp_file);
  if (!names) return out;
  const auto now = fs::file_time_type::clock::now();
  for (const std::string& name : *names) {
    std::error_code ec;
    auto changed = fs::last_write_time(inbox / name, ec);
    if (!ec && now - changed >= min_age) out.push_back(inbox / name);
  }
  return out;
}

namespace {

// Renames a left-behind "<name>.json.tmp" holding one whole JSON document to
// "<name>.json" and gives that path; isolates one that holds less. None when there is
// nothing to process (gone, unreadable, isolated, not renamed).
std::optional<fs::path> take_over_temp_file(const fs::path& cache_dir, const fs::path& temp) {
  std::error_code ec;
  auto claim = claim_left_temp_file(temp);
  if (claim && (claim->writer_alive || !claim->file.valid())) return std::nullopt;  // still written, or gone
  auto read = claim ? read_inbox_fd(claim->file.get()) : Result<InboxFileBytes>(fail(claim.error()));
  if (!read) {
    // Left alone it would stay for ever; its writer is long gone.
    isolate_inbox_file(cache_dir, temp, "unreadable temporary file: " + read.error().text());
    return std::nullopt;
  }
  if (read->too_large) {
    isolate_inbox_file(cache_dir, temp, inbox_file_too_large_reason());
    return std::nullopt;
  }
  const std::string& text = read->text;
  // The writer died before its rename: a whole document is its event, anything less
  // can never become one.
  const bool complete = !text.empty() && json_nesting_within(text) &&
                        !nlohmann::json::parse(text, nullptr, false).is_discarded();
  if (!complete) {
    isolate_inbox_file(cache_dir, temp, "incomplete event file");
    return std::nullopt;
  }
  fs::path final_path = temp;
  final_path.replace_extension();
  fs::rename(temp, final_path, ec);
  if (ec) {
    log::warn(kLog, "failed to read inbox file", {{"error", ec.message()}, {"file", temp.string()}});
    return std::nullopt;
  }
  log::info(kLog, "adopted inbox file left by a stopped writer", {{"file", final_path.string()}});
  return final_path;
}

}  // namespace

InboxFileResult adopt_inbox_temp_file(const InboxContext& app, const fs::path& temp) {
  auto final_path = take_over_temp_file(inbox_home_of(temp), temp);
  return final_path ? process_inbox_file(app, *final_path) : InboxFileResult::handled;
}

void drain_inbox_folder(const InboxContext& app, const fs::path& inbox, std::stop_token stop) {
  if (!inbox_folder_trusted(inbox)) return;  // the watch tells of a refused folder
  // Adopted files get their final names first and are then taken in name order with
  // the others.
  for (const auto& temp : collect_stale_inbox_temp_files(inbox, kStaleInboxTempAge)) {
    (void)take_over_temp_file(inbox_home_of(temp), temp);
  }
  auto names = list_names(inbox, is_inbox_file);
  if (!names) return;
  process_in_order(app, RunFiles(inbox, *names), std::move(stop));
}

void drain_inbox(const InboxContext& app, std::stop_token stop) {
  for (const fs::path& inbox : inbox_folders(app)) {
    if (stop.stop_requested()) return;
    drain_inbox_folder(app, inbox, stop);
  }
}

void sweep_inbox(const InboxContext& app) {
  for (const fs::path& inbox : inbox_folders(app)) {
    if (!inbox_folder_trusted(inbox)) continue;
    for (const auto& temp : collect_stale_inbox_temp_files(inbox, kStaleInboxTempAge)) {
      if (adopt_inbox_temp_file(app, temp) != InboxFileResult::handled) break;
    }
  }
  process_in_order(app, app.deferred->take());
}

void isolate_inbox_file(const fs::path& cache_dir, const fs::path& path, std::string_view reason) {
  log::warn(kLog, "isolating inbox file", {{"file", path.string()}, {"reason", truncate_for_log(reason)}});
  fs::path folder = cache_dir / "inbox-failed";
  fs::path target = folder / (path.has_filename() ? path.filename() : fs::path("event.json"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::rename(path, target, ec);
  if (!ec) return;
  // Only a file's bytes are copied: a link would be followed, a FIFO waited on.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
  // When the copy fails as well the file stays in the inbox for the next drain.
  if (!ec) fs::remove(path, ec);
}

bool adapter_enabled(SettingsState& settings, TaskSource source) {
  return settings.with_lock([&](PersistedSettings& s) { return adapter_switch_on(s.app.adapters, source); });
}

InboxFileResult process_inbox_file(const InboxContext& app, const fs::path& path) {
  auto event = read_inbox_event(app, path);
  if (!event) return InboxFileResult::handled;
  bool written = false;
  const InboxFileResult result = store_inbox_event(app, InboxEvent{path, std::move(*event)}, written);
  if (result == InboxFileResult::handled && app.store && app.prunes->take_due(std::chrono::steady_clock::now())) {
    prune_inbox_history(app);
  }
  if (written) broadcast_task_list(app.store.get(), app.events);
  return result;
}

bool HistoryPruneSchedule::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

void HistoryPruneSchedule::ran(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  last_ = now;
}

}  // namespace quillmoth
