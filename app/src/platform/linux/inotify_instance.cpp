#include "platform/linux/inotify_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/util/directory_listing.h"
#include "base/util/result.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder's entries alone. Added to what the folder's watch already has (IN_MASK_ADD):
// one watch serves every client of a folder, and another may want the writes.
constexpr uint32_t kEntriesMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

ChangeKind kind_of(uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::create;
  if (mask & IN_CLOSE_WRITE) return ChangeKind::close_write;
  if (mask & IN_MODIFY) return ChangeKind::modify;
  if (mask & IN_MOVED_TO) return ChangeKind::rename_to;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return ChangeKind::rename_from;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::remove;
  return ChangeKind::other;
}

bool is_under(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

void WatchClient::deliver(ChangeNotice notice) {
  // A timed wait, so that a watcher ending while its scan thread waits here lets it go.
  while (!dispatch.try_lock_for(std::chrono::milliseconds(20))) {
    if (!alive) return;
  }
  std::lock_guard lock(dispatch, std::adopt_lock);
  if (alive) callback(std::move(notice));
}

Result<std::shared_ptr<InotifyInstance>> InotifyInstance::open(std::string_view thread_name) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  auto instance = std::make_shared<InotifyInstance>(fd, wake);
  if (auto st = instance->thread_.start(thread_name, [raw = instance.get()](std::stop_token) { raw->run(); }); !st) {
    return std::unexpected(st.error());
  }
  return instance;
}

InotifyInstance::InotifyInstance(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}

InotifyInstance::~InotifyInstance() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.stop();
  ::close(fd_);
  ::close(wake_fd_);
}

Result<bool> InotifyInstance::add(const std::shared_ptr<WatchClient>& client, const fs::path& folder, bool recursive,
                                  bool contents) {
  std::lock_guard lock(mutex_);
  Key key{client.get(), folder};
  clients_[client.get()] = client;
  int err = add_tree_locked(key, folder, recursive, contents, nullptr);
  if (err == 0) {
    tops_[key] = tops_[key] || recursive;
    return true;
  }
  drop_locked(key);
  if (err == ENOSPC) return false;
  return fail(Error::from_errno(err));
}

void InotifyInstance::remove(const WatchClient& client) {
  std::lock_guard lock(mutex_);
  std::vector<Key> keys;
  for (const auto& [key, recursive] : tops_) {
    if (key.client == &client) keys.push_back(key);
  }
  for (const Key& key : keys) drop_locked(key);
  clients_.erase(&client);
}

bool InotifyInstance::live(const WatchClient& client, const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  return tops_.contains(Key{&client, folder});
}

int InotifyInstance::add_tree_locked(const Key& key, const fs::path& path, bool recursive, bool contents,
                                     std::vector<fs::path>* existing) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), contents ? kMask : kEntriesMask);
  if (wd < 0) return errno;
  subscribe_locked(wd, key, path, recursive, contents);
  if (!recursive) return 0;
  // By name and the listing's own file type: a folder of a day's thousands of rollouts
  // is read without a path built and a status asked for each file in it.
  bool limit = false;
  (void)for_each_directory_name(path, [&](std::string_view name, unsigned char type) {
    if (limit) return;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    // A folder gone or closed to us meanwhile is left out; the limit ends the tree. A
    // link, even to a folder, is an entry of its own.
    if (type == DT_DIR) limit = add_tree_locked(key, path / name, true, contents, existing) == ENOSPC;
    else if (existing) existing->push_back(path / name);
  });
  return limit ? ENOSPC : 0;
}

void InotifyInstance::subscribe_locked(int wd, const Key& key, const fs::path& path, bool recursive, bool contents) {
  Sub& sub = watches_[wd][key];
  sub.path = path;
  sub.recursive = sub.recursive || recursive;
  sub.contents = sub.contents || contents;
}

void InotifyInstance::drop_locked(const Key& key, const fs::path& under) {
  std::vector<int> unused;
  for (auto& [wd, subs] : watches_) {
    auto it = subs.find(key);
    if (it == subs.end() || (!under.empty() && !is_under(it->second.path, under))) continue;
    subs.erase(it);
    if (subs.empty()) unused.push_back(wd);
  }
  for (int wd : unused) release_locked(wd);
  if (under.empty() || under == key.top) tops_.erase(key);
}

void InotifyInstance::release_locked(int wd) {
  watches_.erase(wd);
  ::inotify_rm_watch(fd_, wd);  // events still queued for it find no entry
}

void InotifyInstance::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r >= 0 && fds[1].revents) return;
    ssize_t n = r < 0 ? -1 : (fds[0].revents & POLLIN) ? ::read(fd_, buffer, sizeof buffer) : 0;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    Batch batch;
    if (n < 0) {
      // Nothing more can be read: every watcher hears of it once.
      const std::string reason = Error::from_errno(errno).text();
      std::lock_guard lock(mutex_);
      for (const auto& [raw, weak] : clients_) {
        if (auto c = weak.lock()) batch.deliveries.push_back({c, {ChangeKind::any, {}, reason, WatchFault::failed, {}}});
      }
      tops_.clear();
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      handle(*ev, batch);
    }
    for (auto& d : batch.deliveries) {
      if (d.scan_first && d.client->to_scans) d.client->to_scans(d.scan_first->first, d.scan_first->second);
      d.client->deliver(std::move(d.notice));
    }
    if (n < 0) return;
  }
}

void InotifyInstance::handle(const inotify_event& ev, Batch& out) {
  std::lock_guard lock(mutex_);
  if (ev.mask & IN_Q_OVERFLOW) {
    for (const auto& [raw, weak] : clients_) {
      auto c = weak.lock();
      if (!c) continue;
      out.deliveries.push_back(
          {c, {ChangeKind::any, {}, "inotify event queue overflowed; notices were lost", WatchFault::overflow, {}}});
    }
    return;
  }
  auto found = watches_.find(ev.wd);
  if (found == watches_.end()) return;
  if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The folder of this watch went away. For a client that watched it as a top folder
    // the watch is lost; below a top, the parent folder's notice tells of it.
    std::vector<std::pair<Key, Sub>> subs(found->second.begin(), found->second.end());
    for (const auto& [key, sub] : subs) {
      if (sub.path != key.top) continue;
      auto c = clients_.contains(key.client) ? clients_.at(key.client).lock() : nullptr;
      if (c && !(ev.mask & IN_IGNORED)) out.deliveries.push_back({c, {kind_of(ev.mask), {sub.path}, std::nullopt}});
      if (c && tops_.contains(key)) {
        const char* why = (ev.mask & IN_MOVE_SELF) ? "the watched folder was moved away" : "the watched folder was deleted";
        out.deliveries.push_back({c, {ChangeKind::any, {}, std::string(why), WatchFault::lost, key.top}});
      }
      drop_locked(key);
    }
    if (ev.mask & IN_IGNORED) {
      // The system ended the watch: whoever still had it below a top lost it with its folder.
      if (watches_.contains(ev.wd)) watches_.erase(ev.wd);
    }
    return;
  }
  handle_folder_events(ev.wd, ev, out);
}

void InotifyInstance::handle_folder_events(int wd, const inotify_event& ev, Batch& out) {
  // One notice per client, however many of its tops reach this folder.
  std::map<const WatchClient*, std::pair<Key, Sub>> per_client;
  std::set<const WatchClient*> wants_contents;
  for (const auto& [key, sub] : watches_.at(wd)) {
    per_client.try_emplace(key.client, key, sub);
    if (sub.contents) wants_contents.insert(key.client);
  }
  const bool new_folder = (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO));
  const bool entry_event = (ev.mask & kEntryEvents) != 0;
  for (const auto& [raw, entry] : per_client) {
    const auto& [key, sub] = entry;
    if (!entry_event && !wants_contents.contains(raw)) continue;  // a write another client asked for
    auto c = clients_.contains(raw) ? clients_.at(raw).lock() : nullptr;
    if (!c) continue;
    fs::path path = ev.len > 0 ? sub.path / ev.name : sub.path;
    std::vector<fs::path> existing;
    bool limit = false;
    if (sub.recursive && new_folder) {
      limit = add_tree_locked(key, path, true, wants_contents.contains(raw), &existing) == ENOSPC;
    } else if (sub.recursive && (ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) {
      drop_locked(key, path);  // its watches would name it by its old path
    }
    out.deliveries.push_back({c, {kind_of(ev.mask), {std::move(path)}, std::nullopt}});
    if (limit) {
      const bool recursive = tops_.contains(key) && tops_.at(key);
      drop_locked(key);
      out.deliveries.push_back({c,
                                {ChangeKind::any, {}, "inotify watch limit reached; the folder is scanned instead",
                                 WatchFault::polling, key.top},
                                std::make_pair(key.top, recursive)});
      continue;
    }
    for (auto& p : existing) out.deliveries.push_back({c, {ChangeKind::create, {std::move(p)}, std::nullopt}});
  }
}

}  // namespace quillmoth::platform
