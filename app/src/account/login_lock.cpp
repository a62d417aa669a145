#include "account/login_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/cache_dir_trust.h"
#include "base/util/private_folder.h"

namespace quillmoth::account {
namespace fs = std::filesystem;

LockFolder account_app_dir(const platform::KnownFolders& folders) {
  if (auto roaming = folders.roaming_app_data()) return {*roaming / "quillmoth-ai", false};
  // The shared temporary folder would let another user make the folder first and hold
  // or replace the lock; these fallbacks belong to this user alone.
  if (auto runtime = folders.env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && (*runtime)[0] == '/')
    return {fs::path(*runtime) / "quillmoth-ai", true};
  return {folders.temp() / ("quillmoth-ai-" + std::to_string(::getuid())), true};
}

LoginLock& LoginLock::operator=(LoginLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LoginLock::~LoginLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool make_folder(const LockFolder& folder) {
  if (!folder.must_be_private) {
    // The session refresh takes the lock before the start has judged the application
    // folder: the lock judges it by the same rule first, so that nothing is made in a
    // folder someone else planted or can swap, and what is missing is made 0700.
    return !settle_app_folder(folder.dir.string(), [](const std::string& path) -> std::optional<std::string> {
      auto made = make_private_folder(path, false);
      if (made) return std::nullopt;
      return made.error().text();
    });
  }
  if (make_missing_private_folders(folder.dir.parent_path()) != 0) return false;
  if (::mkdir(folder.dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return folder_trust(folder.dir, 077) == FolderTrust::own;
}

}  // namespace

Result<LoginLock> acquire_login_lock(const LockFolder& folder, std::chrono::milliseconds wait, std::stop_token stop) {
  if (!make_folder(folder)) return fail(std::string(kCannotLock));
  fs::path file = folder.dir / kLockFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(kCannotLock));
  LoginLock held(fd);
  // flock has no time limit of its own: try, and wait a little between tries. Only one
  // operation of this process waits here at a time (the session lock is held first).
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(std::string(kCannotLock));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) return fail(std::string(kCannotLock));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

}  // namespace quillmoth::account
