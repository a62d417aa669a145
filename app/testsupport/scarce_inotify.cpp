#include "scarce_inotify.h"

#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace quillmoth::testing {
namespace fs = std::filesystem;

namespace {

int max_user_instances() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_instances");
  int n = 128;
  in >> n;
  return n;
}

}  // namespace

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

void give_to_nobody(const fs::path& folder) {
  std::error_code ec;
  (void)!::lchown(folder.c_str(), kNobody, kNobody);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), kNobody, kNobody);
  }
}

std::string run_as_nobody(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string failure = become_nobody() ? body() : "could not become nobody";
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text = "the child ended badly";
  return text;
}

InstanceHolder::InstanceHolder() {
  int report[2];
  if (::pipe(report) != 0) return;
  const int limit = max_user_instances();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // Enough descriptors for all of them, raised while still root.
    rlimit fds{static_cast<rlim_t>(limit) + 64, static_cast<rlim_t>(limit) + 64};
    (void)::setrlimit(RLIMIT_NOFILE, &fds);
    if (!become_nobody()) ::_exit(2);
    int n = 0;
    while (::inotify_init1(IN_CLOEXEC) >= 0) ++n;
    (void)!::write(report[1], &n, sizeof n);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid_ > 0 && ::read(report[0], &taken_, sizeof taken_) != sizeof taken_) taken_ = -1;
  ::close(report[0]);
}

InstanceHolder::~InstanceHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace quillmoth::testing
