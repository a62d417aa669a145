// Local accounts made for one test, for the faults that only show between two users (a
// group one of them shares with the other, a folder another can write). Making them needs
// root, which CI has; elsewhere the tests that need them skip. Header-only, so that the
// bridge's tests can use it too.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoth::testing {

struct LocalAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
};

// Whether accounts can be made: root, with useradd. Under CI (root) they always can.
inline bool can_make_accounts() { return ::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0; }

// Skips the test (fails it under CI=true) when no accounts can be made.
#define QM_NEEDS_LOCAL_ACCOUNTS()                                                          \
  if (::quillmoth::testing::can_make_accounts()) {                                         \
  } else if (const char* ci_ = std::getenv("CI"); ci_ && std::string(ci_) == "true")       \
    FAIL() << "this test makes local accounts and needs root with useradd";                \
  else                                                                                     \
    GTEST_SKIP() << "making local accounts needs root with useradd"

// The accounts one test makes, removed again (the last made first) when it ends. Names
// carry the process id, so tests running at once do not meet.
class LocalAccounts {
 public:
  LocalAccounts() = default;
  LocalAccounts(const LocalAccounts&) = delete;
  LocalAccounts& operator=(const LocalAccounts&) = delete;
  ~LocalAccounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      run_tool({"/usr/sbin/userdel", "-f", *it});
      // userdel leaves a private group that another account still had as its primary one.
      if (::getgrnam(it->c_str())) run_tool({"/usr/sbin/groupdel", *it});
    }
  }

  // Makes account `tag` (a short word) with `options` for useradd (none: a private group
  // of its own; "-N", "-g", NAME: NAME's group as its primary group; "-G", NAME: listed
  // in NAME's group). No home folder is made.
  std::optional<LocalAccount> add(const std::string& tag, std::vector<std::string> options = {}) {
    const std::string name = "qmt" + std::to_string(::getpid() % 100000) + tag;
    std::vector<std::string> args{"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin"};
    if (options.empty() || options.front() != "-N") args.push_back("-U");
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    // The tools lock the password files: another test's useradd may hold them a moment.
    bool made = false;
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
      made = run_tool(args) == 0;
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made) return std::nullopt;
    made_.push_back(name);
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return std::nullopt;
    return LocalAccount{name, pw->pw_uid, pw->pw_gid};
  }

  // Runs a tool with its output discarded; its exit status, or -1.
  static int run_tool(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      (void)!std::freopen("/dev/null", "w", stdout);
      (void)!std::freopen("/dev/null", "w", stderr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  std::vector<std::string> made_;
};

// Runs `check` in a child process that has become `account` (its groups, group and user
// id); gives what `check` returned, or -1 when the child could not become it or died.
// The child runs only `check`: it must not touch the test's shared state.
inline int run_as(const LocalAccount& account, const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
      ::_exit(120);
    }
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code == 120 ? -1 : code;
}

}  // namespace quillmoth::testing
