#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <thread>

#include "base/cache_dir_trust.h"
#include "base/service_thread.h"
#include "base/util/private_folder.h"
#include "platform/launch_handoff.h"
#include "base/util/result.h"
#include "base/util/log.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "single_instance";
constexpr std::size_t kMaxMessage = 1u << 20;

// Makes `dir` (mode 0700) when missing and gives it when it is this user's own folder
// closed to others (one merely open to others is closed); the reason it is not otherwise.
Result<fs::path> own_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno, fmt::format("cannot create {}: ", dir.string())));
  // Another user's folder, or a link planted in a shared temp folder, is never used.
  const FolderTrust trust = folder_trust(dir, 077);
  if (trust == FolderTrust::missing) return fail(Error::from_errno(ENOENT, fmt::format("cannot use {}: ", dir.string())));
  if (trust == FolderTrust::not_a_folder) return fail(Error(fmt::format("{} 不是属于你的文件夹（已被其他文件或链接占用）", dir.string()), ErrorKind::refused));
  if (trust == FolderTrust::other_owner) return fail(Error(fmt::format("{} 不是属于你的文件夹（属于另一个用户）", dir.string()), ErrorKind::refused));
  if (trust == FolderTrust::open_to_others && ::chmod(dir.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno, fmt::format("cannot make {} private: ", dir.string())));
  return dir;
}

// The instance folder in the user's own cache folder ("$XDG_CACHE_HOME", else
// "~/.cache"): where it goes when the shared temporary folder's fixed name is taken by
// someone else.
std::optional<fs::path> own_instance_home(std::string_view app_id) {
  fs::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') cache = c;
  else if (const char* h = std::getenv("HOME"); h && *h == '/') cache = fs::path(h) / ".cache";
  else return std::nullopt;
  return cache / "quillmoth-ai" / "instance" / std::string(app_id);
}

// Why the instance folder under the cache folder cannot be used, beginning with the
// folder's name (it follows "改用的 " in the failure).
std::string cache_instance_refusal(const fs::path& dir, const CacheDirJudgement& j) {
  switch (j.verdict) {
    case CacheDirVerdict::unsafe_parent:
      return fmt::format("{} 不可用：上级文件夹 {} 属于其他用户或可被其他用户写入，他们能把它换成自己的（请去掉他们的写权限，例如 chmod go-w；它属于其他用户时请让管理员处理）",
                         dir.string(), j.at);
    case CacheDirVerdict::foreign_link:
      return fmt::format("{} 不可用：路径中的链接 {} 属于其他用户，他们能让它指向别处", dir.string(), j.at);
    case CacheDirVerdict::other_owner:
      return fmt::format("{} 不是属于你的文件夹（{} 属于另一个用户）", dir.string(), j.at);
    case CacheDirVerdict::open_to_others:
      return fmt::format("{} 不可用：同组用户或其他用户可以写入 {}", dir.string(), j.at);
    case CacheDirVerdict::unusable: return fmt::format("{} 不可用：当前用户无法读写 {}", dir.string(), j.at);
    default: return fmt::format("{} 不是属于你的文件夹（已被其他文件或链接占用）", dir.string());
  }
}

// The instance folder under the user's cache folder, judged from the root down by the
// cache folder's rule: a link of another user's, or a folder another user can write, on
// the way would let them put their own folder (and listener) in its place between two
// launches. What is missing is made below the nearest sound folder, each folder 0700
// whatever the umask, and judged again. The folder is given with its links resolved, as
// judged.
Result<fs::path> own_cache_instance_folder(const fs::path& dir) {
  CacheDirJudgement judged = judge_private_folder(dir.string());
  if (judged.verdict == CacheDirVerdict::to_be_made) {
    if (const int err = make_missing_private_folders(judged.at); err != 0)
      return fail(Error::from_errno(err, fmt::format("cannot create {}: ", judged.at)));
    judged = judge_private_folder(dir.string());
  }
  // The instance folder itself open to others (the folders above are sound, so it is the
  // one judged) is closed, as the runtime and temporary ones are.
  if ((judged.verdict == CacheDirVerdict::trusted || judged.verdict == CacheDirVerdict::open_to_others) &&
      folder_trust(judged.at, 077) == FolderTrust::open_to_others) {
    if (::chmod(judged.at.c_str(), 0700) != 0)
      return fail(Error::from_errno(errno, fmt::format("cannot make {} private: ", judged.at)));
    judged = judge_private_folder(dir.string());
  }
  if (judged.verdict != CacheDirVerdict::trusted)
    return fail(Error(cache_instance_refusal(dir, judged), ErrorKind::refused));
  return fs::path(judged.at);
}

// The instance folder: the one given, else "$XDG_RUNTIME_DIR/<app_id>", else the fixed
// "<temp>/<app_id>-<uid>" while it is this user's own. A fixed name in the shared
// temporary folder can be made first by another user; then, and from then on while it
// is there, the folder is the one under the user's own cache folder, which every later
// launch finds the same way.
Result<fs::path> private_dir(std::string_view app_id, const std::optional<fs::path>& given) {
  if (given) return own_private_folder(*given);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return own_private_folder(fs::path(r) / std::string(app_id));
  const auto fallback = own_instance_home(app_id);
  if (fallback && judge_private_folder(fallback->string()).verdict == CacheDirVerdict::trusted)
    return own_cache_instance_folder(*fallback);
  const fs::path fixed = fs::temp_directory_path() / fmt::format("{}-{}", app_id, ::getuid());
  auto in_temp = own_private_folder(fixed);
  if (in_temp || !fallback) return in_temp;
  log::warn(kLog, "instance folder in the temporary folder not ours; using the cache folder",
            {{"folder", fixed.string()}, {"error", in_temp.error().text()}, {"instead", fallback->string()}});
  auto own = own_cache_instance_folder(*fallback);
  if (!own) return fail(own.error().with_context(in_temp.error().text() + "；改用的 "));
  return own;
}

bool fill_address(const fs::path& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.c_str(), p.size());
  return true;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed, within a time limit.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.find('\n') == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
  return out.substr(0, out.find('\n'));
}

class UnixGuard final : public InstanceGuard {
 public:
  UnixGuard(int lock_fd, int listen_fd, fs::path socket_path, HandoffHandler handler)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      name_this_thread("quillmoth-inst");
      serve();
    });
  }
  ~UnixGuard() override {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    ::close(lock_fd_);
  }

 private:
  void serve() {
    while (true) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::warn(kLog, "hand-off from another user ignored");
      return;
    }
    auto line = read_line(c, 5000);
    if (!line) return;
    auto msg = nlohmann::json::parse(*line, nullptr, false);
    Handoff h;
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) {
      log::warn(kLog, "malformed hand-off ignored");
      return;
    }
    for (const auto& a : msg["args"]) {
      if (!a.is_string()) return;
      h.args.push_back(a.get<std::string>());
    }
    if (msg.contains("cwd") && msg["cwd"].is_string()) h.cwd = msg["cwd"].get<std::string>();
    write_all(c, "ok\n");
    if (handler_) handler_(std::move(h));
  }

  int lock_fd_;
  int listen_fd_;
  fs::path socket_path_;
  HandoffHandler handler_;
  std::thread thread_;
};

Result<bool> forward(const fs::path& socket_path, const Handoff& mine) {
  sockaddr_un a{};
  if (!fill_address(socket_path, a)) return fail("the instance socket path is too long");
  nlohmann::json msg{{"args", mine.args}, {"cwd", mine.cwd}};
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The first instance may still be starting: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno(errno, "cannot create a socket: "));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The arguments (a sign-in code, a deep link) go only to a listener of this user's
      // own: one of another user's at the path was put there to hear them. Neither is
      // this launch the first instance then (the lock is held): it stops and says why.
      ucred cred{};
      socklen_t len = sizeof cred;
      const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
      if (!known || cred.uid != ::getuid()) {
        ::close(fd);
        const std::string who = known ? fmt::format("另一个用户（uid {}）", cred.uid) : std::string("无法确认身份的进程");
        log::warn(kLog, "instance socket held by another user; nothing handed over",
                  {{"socket", socket_path.string()}, {"listener", known ? std::to_string(cred.uid) : std::string("unknown")}});
        return fail(Error(fmt::format("实例套接字 {} 由{}监听：本次启动的参数没有交给它。请查明是谁占用了它，再重新启动 Quillmoth。",
                                      socket_path.string(), who),
                          ErrorKind::refused));
      }
      bool ok = write_all(fd, line) && read_line(fd, 5000) == std::optional<std::string>("ok");
      ::close(fd);
      if (!ok) return fail("the running instance did not take the hand-off");
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("the running instance does not answer");
}

}  // namespace

Result<InstanceClaim> claim_single_instance(std::string_view app_id, const Handoff& mine, HandoffHandler on_handoff,
                                            std::optional<fs::path> dir_opt) {
  auto dir = private_dir(app_id, dir_opt);
  if (!dir) return fail(dir.error());
  fs::path lock_path = *dir / "instance.lock";
  fs::path socket_path = *dir / "instance.sock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(Error::from_errno(errno, fmt::format("cannot open {}: ", lock_path.string())));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail(Error::from_errno(errno, fmt::format("cannot lock {}: ", lock_path.string())));
    auto sent = forward(socket_path, mine);
    if (!sent) return fail(sent.error());
    return InstanceClaim{nullptr, true};
  }
  // We hold the lock: any socket left there is from an instance that ended.
  ::unlink(socket_path.c_str());
  sockaddr_un a{};
  if (!fill_address(socket_path, a)) {
    ::close(lock_fd);
    return fail("the instance socket path is too long");
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    Error why = Error::from_errno(errno, fmt::format("cannot listen on {}: ", socket_path.string()));
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return fail(std::move(why));
  }
  return InstanceClaim{std::make_unique<UnixGuard>(lock_fd, fd, socket_path, std::move(on_handoff)), false};
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    for (const auto& s : schemes) {
      if (a.size() > s.size() + 1 && a[s.size()] == ':' &&
          std::equal(s.begin(), s.end(), a.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); })) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

}  // namespace quillmoth::platform
