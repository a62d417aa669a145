#include "base/logging.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/relink_place.h"
#include "base/service_thread.h"
#include "base/util/log.h"
#include "base/util/private_folder.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

// The thread that writes the log file.
constexpr std::string_view kLogThreadName = "qm-log";

std::atomic<bool> g_installed{false};

struct Line {
  std::chrono::system_clock::time_point time;
  std::string text;
};

// Opens one day's log for appending, owner-only. The log folder may sit in a cache
// directory others could once write: whatever stands at the name and is not a plain
// file of ours with one name (a link planted to make the log append into another file,
// a hard link, a pipe) is removed and a fresh file made in its place. The log itself
// cannot report that, so standard error does.
int open_log_file(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), kFlags | O_CREAT, 0600);
    std::string refused;
    if (fd < 0) {
      // ELOOP: a link at the name; ENXIO: a pipe nobody reads (opening it for writing
      // would otherwise wait for a reader).
      if (errno != ELOOP && errno != ENXIO) return -1;
      refused = errno == ELOOP ? "a symbolic link" : "not a plain file";
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
      }
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        // A log an older version made readable by everyone.
        if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
        (void)::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
        return fd;
      }
      ::close(fd);
      refused = S_ISREG(st.st_mode) ? (st.st_uid != ::geteuid() ? "another user's file" : "a file with other names")
                                    : "not a plain file";
    }
    std::fprintf(stderr, "quillmoth: the log file %s was %s; it is replaced by a new log file\n", path.c_str(),
                 refused.c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "quillmoth: cannot remove %s: %s; nothing is logged there\n", path.c_str(),
                   std::strerror(errno));
      return -1;
    }
  }
  return -1;
}

class FileLogWriter final : public LogWriterGuard {
 public:
  FileLogWriter(fs::path dir, LogClock clock, LogRelink relink)
      : dir_(std::move(dir)), clock_(std::move(clock)), relink_(std::move(relink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~FileLogWriter() override {
    log::set_sink(nullptr);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    g_installed.store(false);
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

  void push(const log::Record& r) {
    auto now = clock_();
    std::string text = date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(now));
    text += ' ';
    text += log::format_line(r);
    text += '\n';
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kLogQueueLimit) return;  // lossy by design: never block the caller
      queue_.push_back(Line{now, std::move(text)});
    }
    wake_.notify_one();
  }

  // Opens (or keeps) the file of the line's UTC day. False when it cannot be opened.
  bool open_for(std::chrono::system_clock::time_point t) {
    std::string name = log_file_name(t);
    if (fd_ >= 0 && name == open_name_) return true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_name_.clear();
    if (!settle_folder()) return false;
    (void)make_private_folder(dir_, true);
    fd_ = open_log_file(dir_ / name);
    open_name_ = fd_ >= 0 ? name : std::string();
    return fd_ >= 0;
  }

 private:
  void run() {
    name_this_thread(kLogThreadName);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) break;
      std::deque<Line> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      if (fd_ >= 0 && open_file_gone()) {
        // Removed with its folder (an "rm -rf" of the cache folder) or moved away: what is
        // logged from then on goes to a file at the path again, not into one no one finds;
        // after a moment, so as not to make a folder inside one a removal is emptying.
        const auto now = std::chrono::steady_clock::now();
        if (!gone_since_) gone_since_ = now;
        if (now - *gone_since_ >= reopen_after_) {
          ::close(fd_);
          fd_ = -1;
          gone_since_.reset();
        }
      } else {
        gone_since_.reset();
      }
      for (const auto& line : batch) {
        if (!open_for(line.time)) continue;  // the line is lost; logging goes on
        const char* p = line.text.data();
        size_t left = line.text.size();
        while (left > 0) {
          ssize_t n = ::write(fd_, p, left);
          if (n <= 0) break;
          p += n;
          left -= static_cast<size_t>(n);
        }
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
    writing_ = false;
    idle_.notify_all();
  }

  // Holds the folder to the cache-directory rule before a file is opened in it: moves
  // to the fallback's "logs" when it is refused (and tells of it), or gives false for a
  // while when there is nowhere to go (said on standard error once).
  bool settle_folder() {
    const auto now = std::chrono::steady_clock::now();
    if (retry_at_ && now < *retry_at_) return false;
    const fs::path cache = dir_.parent_path();
    auto place = relink_place(cache, relink_.fallback_dir.empty() ? cache : relink_.fallback_dir, {});
    if (!place) {
      if (!retry_at_) {
        std::fprintf(stderr, "quillmoth: the log folder %s may not be used (%s); nothing is logged for now\n",
                     dir_.c_str(), place.error().text().c_str());
      }
      retry_at_ = now + reopen_after_;
      return false;
    }
    retry_at_.reset();
    // The judged folder, links resolved: going through the old path again could lead
    // wherever a link there points now.
    const fs::path logs = place->folder / dir_.filename();
    if (!place->refused || logs == dir_) {
      dir_ = logs;
      return true;
    }
    const std::string notice = "日志文件夹 " + dir_.string() + " 在运行中被删除、移走或替换，原来的文件夹已不能再用。" +
                               *place->refused + "此后的日志写在默认位置 " + logs.string() + "。";
    std::fprintf(stderr, "quillmoth: the log folder %s is refused; logging goes on in %s\n", dir_.c_str(), logs.c_str());
    dir_ = logs;
    if (relink_.tell) relink_.tell(notice, *place->refused);
    return true;
  }

  bool open_file_gone() const {
    struct stat open {}, at {};
    if (::fstat(fd_, &open) != 0) return false;
    if (open.st_nlink == 0) return true;
    if (::lstat((dir_ / open_name_).c_str(), &at) != 0) return errno == ENOENT || errno == ENOTDIR;
    return at.st_ino != open.st_ino || at.st_dev != open.st_dev;
  }

  fs::path dir_;
  LogClock clock_;
  LogRelink relink_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;  // no place for the log until then
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  bool stopping_ = false;
  bool writing_ = false;
  int fd_ = -1;
  std::string open_name_;
  std::optional<std::chrono::steady_clock::time_point> gone_since_;
  std::chrono::milliseconds reopen_after_{kLogReopenAfterGone};
  std::thread thread_;
};

}  // namespace

std::string log_file_name(std::chrono::system_clock::time_point t) {
  return "quillmoth.log." + date::format("%F", date::floor<date::days>(t));
}

Result<std::unique_ptr<LogWriterGuard>> init_logging_in(const fs::path& logs_dir, LogClock clock, LogRelink relink) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  if (!make_private_folder(logs_dir, true) || ::access(logs_dir.c_str(), W_OK) != 0) {
    return fail("initializing rolling file appender failed");
  }
  if (g_installed.exchange(true)) return fail("Unable to install global subscriber");
  // Logs of earlier days an older version left readable by everyone.
  std::error_code ec;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("quillmoth.log.")) (void)narrow_file_to_owner(it->path());
  }

  log::Filter filter;
  if (const char* v = std::getenv(kLogFilterVariable)) {
    if (auto parsed = log::parse_filter(v)) filter = *parsed;
  }
  log::set_filter(filter);

  auto writer = std::make_unique<FileLogWriter>(logs_dir, std::move(clock), std::move(relink));
  FileLogWriter* raw = writer.get();
  log::set_sink([raw](const log::Record& r) { raw->push(r); });
  return std::unique_ptr<LogWriterGuard>(std::move(writer));
}

}  // namespace quillmoth
