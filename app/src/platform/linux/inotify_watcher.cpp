// inotify behind the watcher port: one inotify descriptor and one reader thread per
// watcher; an eventfd wakes the thread for shutdown. Recursive watches add a watch for
// every folder that appears later and report the files already in it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/service_thread.h"
#include "platform/directory_watcher.h"
#include "base/util/errno_text.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                           IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatcher final : public DirectoryWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, ChangeCallback callback)
      : fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

  // The reader thread, named as it starts (not after its maker until it first runs).
  Status start(std::string_view thread_name) {
    return thread_.start(thread_name, [this](std::stop_token) { run(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.stop();
    ::close(fd_);
    ::close(wake_fd_);
  }

  Status watch(const fs::path& folder, bool recursive) override {
    std::lock_guard lock(mutex_);
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return fail(Error::from_errno(errno));
    watches_[wd] = {folder, recursive};
    if (recursive) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->is_directory(tec) && !it->is_symlink(tec)) add_locked(it->path(), nullptr);
      }
    }
    return {};
  }

 private:
  struct Watch {
    fs::path folder;
    bool recursive = false;
  };

  // Adds a watch for a folder under a recursive watch; collects the files already in
  // it (created before the watch existed) so they are not missed.
  void add_locked(const fs::path& folder, std::vector<fs::path>* existing) {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return;
    watches_[wd] = {folder, true};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec)) {
        add_locked(it->path(), existing);
      } else if (existing) {
        existing->push_back(it->path());
      }
    }
  }

  static ChangeKind kind_of(uint32_t mask) {
    if (mask & IN_CREATE) return ChangeKind::create;
    if (mask & IN_CLOSE_WRITE) return ChangeKind::close_write;
    if (mask & IN_MODIFY) return ChangeKind::modify;
    if (mask & IN_MOVED_TO) return ChangeKind::rename_to;
    if (mask & IN_MOVED_FROM) return ChangeKind::rename_from;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return ChangeKind::remove;
    return ChangeKind::other;
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        callback_({ChangeKind::any, {}, errno_text(errno)});
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_({ChangeKind::any, {}, errno_text(errno)});
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      callback_({ChangeKind::any, {}, std::string("inotify event queue overflowed; notices were lost")});
      return;
    }
    ChangeNotice notice;
    std::vector<fs::path> existing;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) return;
      if (ev.mask & IN_IGNORED) {
        watches_.erase(it);
        return;
      }
      fs::path path = ev.len > 0 ? it->second.folder / ev.name : it->second.folder;
      if (it->second.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        add_locked(path, &existing);
      }
      notice.kind = kind_of(ev.mask);
      notice.paths.push_back(std::move(path));
    }
    callback_(std::move(notice));
    for (auto& p : existing) callback_({ChangeKind::create, {std::move(p)}, std::nullopt});
  }

  int fd_;
  int wake_fd_;
  ChangeCallback callback_;
  std::mutex mutex_;
  std::map<int, Watch> watches_;
  ServiceThread thread_;  // last: it ends before the members it reads go
};

class InotifyFactory final : public DirectoryWatcherFactory {
 public:
  Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback, std::chrono::milliseconds,
                                                   std::string_view thread_name) override {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return fail(Error::from_errno(errno));
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    auto watcher = std::make_unique<InotifyWatcher>(fd, wake, std::move(callback));
    if (auto st = watcher->start(thread_name); !st) return std::unexpected(st.error());
    return std::unique_ptr<DirectoryWatcher>(std::move(watcher));
  }
};

}  // namespace

std::shared_ptr<DirectoryWatcherFactory> make_system_directory_watchers() {
  return std::make_shared<InotifyFactory>();
}

}  // namespace quillmoth::platform
