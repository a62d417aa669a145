// The login-state lock: an exclusive flock on "account-session.lock" in the application
// folder, which keeps the account operations of this and of the user's other processes
// from interleaving; and the per-user folder it lives in.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "platform/known_folders.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kLockFileName = "account-session.lock";
inline constexpr std::string_view kCannotLock = "无法锁定本机登录状态";
inline constexpr std::string_view kLockUnavailable = "无法访问登录状态锁";
inline constexpr std::chrono::seconds kLockWait{30};

// Where the lock file lives.
struct LockFolder {
  std::filesystem::path dir;
  // A fallback outside the user's home: made with mode 0700 and used only while it is a
  // real folder of this user that nobody else may enter.
  bool must_be_private = false;
};

// The application folder ("quillmoth-ai" in the roaming application data); without one,
// "quillmoth-ai" in $XDG_RUNTIME_DIR, else "quillmoth-ai-<uid>" in the temporary folder,
// both private. Creates nothing.
LockFolder account_app_dir(const platform::KnownFolders& folders);

// The held lock; closing it (the destructor) lets the next waiter in.
class LoginLock {
 public:
  explicit LoginLock(int fd) : fd_(fd) {}
  LoginLock(LoginLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoginLock& operator=(LoginLock&& other) noexcept;
  LoginLock(const LoginLock&) = delete;
  LoginLock& operator=(const LoginLock&) = delete;
  ~LoginLock();

 private:
  int fd_ = -1;
};

// Creates the folder (with missing parents, each 0700), opens or creates the lock file
// (never truncated, never written) and waits for an exclusive lock on it, at most `wait`
// (a hung holder must not hang every account operation) and not past a stop request. The
// application folder is first judged as the start judges it (settle_app_folder) and
// nothing is made in or above one that is refused. Any failure, the wait running out, a
// refused application folder, or a private folder that is not this user's alone gives
// "无法锁定本机登录状态". Blocks the calling thread.
Result<LoginLock> acquire_login_lock(const LockFolder& folder, std::chrono::milliseconds wait = kLockWait,
                                     std::stop_token stop = {});

}  // namespace quillmoth::account
