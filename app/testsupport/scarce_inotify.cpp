/*
 * Uses up a user's real inotify allowance so that other code can be run against the kernel's
 * refusal. The parent picks an unused user id once; forked children inherit it, drop from root to
 * it and report back through a pipe. The holder's child takes instances until refused, gives the
 * spares back, may fill the rest with watches, sends its count and sleeps until killed. The
 * constructor waits for that count, so the allowance is already gone when it returns.
 */
#include "scarce_inotify.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace quillmoth::testing {
namespace fs = std::filesystem;

namespace {

long inotify_limit(const char* name, long fallback) {
  std::ifstream in(std::string("/proc/sys/fs/inotify/") + name);
  long n = fallback;
  in >> n;
  return n;
}

// Every watch the user may have but `spare`, spread over `fds`, on folders under `scratch`.
void take_watches(const std::vector<int>& fds, int spare, const fs::path& scratch) {
  if (fds.empty()) return;
  // Rounded up so that the kernel's limit ends the filling and not a shortage of folders: 8192
  // watches over 128 instances give 65 folders, room for 8320. Within one instance each watch
  // needs its own folder, since adding a folder again returns the existing watch.
  const long per_instance = inotify_limit("max_user_watches", 8192) / static_cast<long>(fds.size()) + 1;
  std::vector<fs::path> folders;
  for (long i = 0; i < per_instance; ++i) {
    folders.push_back(scratch / std::to_string(i));
    std::error_code ec;
    fs::create_directories(folders.back(), ec);
  }
  int last_fd = -1, last_wd = -1;
  auto fill = [&](int fd) {
    for (const fs::path& f : folders) {
      int wd = ::inotify_add_watch(fd, f.c_str(), IN_CREATE);
      if (wd < 0) return false;
      last_fd = fd;
      last_wd = wd;
    }
    return true;
  };
  for (int fd : fds) {
    if (!fill(fd)) break;
  }
  // Each spare watch is one of the last instance's given back.
  for (int i = 0; i < spare && last_fd >= 0; ++i) {
    ::inotify_rm_watch(last_fd, last_wd);
    // Relies on watch numbers rising by one within an instance: with 65 added last and two to
    // spare, 65 and 64 are removed.
    --last_wd;
  }
}

}  // namespace

namespace {

// The real user ids of the processes running now.
std::set<uid_t> running_uids() {
  std::set<uid_t> uids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      // The line lists several ids, the real one first; stoul skips the tab and stops at the next,
      // so "Uid:", tab, "1000" gives 1000.
      uids.insert(static_cast<uid_t>(std::stoul(line.substr(4))));
      break;
    }
  }
  return uids;
}

uid_t choose_test_uid() {
  // Far above the ids of accounts and of user namespaces' usual ranges; process ids are
  // below 2^22, so two test processes alive at once start from different ids.
  constexpr uid_t kBase = 0x50000000;
  // Steps of this size keep processes apart even after a clash: process 1234 tries base + 1234,
  // then base + 4194304 + 1234, which no other process id below 2^22 reaches.
  constexpr uid_t kStride = 1u << 22;
  const std::set<uid_t> running = running_uids();
  uid_t uid = kBase + static_cast<uid_t>(::getpid());
  while (running.contains(uid) || ::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) uid += kStride;
  return uid;
}

}  // namespace

uid_t scarce_test_uid() {
  static const uid_t uid = choose_test_uid();
  return uid;
}

bool become_test_user() {
  const uid_t id = scarce_test_uid();
  // The groups go first because giving up the root user id also gives up the right to change them.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
}

void give_to_test_user(const fs::path& folder) {
  const uid_t id = scarce_test_uid();
  std::error_code ec;
  (void)!::lchown(folder.c_str(), id, id);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), id, id);
  }
}

std::string run_as_test_user(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  (void)scarce_test_uid();  // chosen by this process, not by the child
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string failure = become_test_user() ? body() : "could not become the test user";
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  // Drained before waitpid, as a child with a report larger than the pipe would block in write and
  // never end.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text = "the child ended badly";
  return text;
}

InstanceHolder::InstanceHolder() : InstanceHolder(0, -1, {}) {}

InstanceHolder::InstanceHolder(int spare_instances, int spare_watches, const fs::path& scratch) {
  int report[2];
  if (::pipe(report) != 0) return;
  const long limit = inotify_limit("max_user_instances", 128);
  (void)scarce_test_uid();  // chosen by this process, not by the child
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // Enough descriptors for all of them, raised while still root.
    rlimit room{static_cast<rlim_t>(limit) + 64, static_cast<rlim_t>(limit) + 64};
    (void)::setrlimit(RLIMIT_NOFILE, &room);
    if (!become_test_user()) ::_exit(2);
    std::vector<int> fds;
    for (int fd; (fd = ::inotify_init1(IN_CLOEXEC)) >= 0;) fds.push_back(fd);
    for (int i = 0; i < spare_instances && !fds.empty(); ++i) {
      ::close(fds.back());
      fds.pop_back();
    }
    if (spare_watches >= 0) take_watches(fds, spare_watches, scratch);
    // Counted after the spares were closed: 128 taken with one spare reports 127.
    int n = static_cast<int>(fds.size());
    (void)!::write(report[1], &n, sizeof n);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid_ > 0 && ::read(report[0], &taken_, sizeof taken_) != sizeof taken_) taken_ = -1;
  ::close(report[0]);
}

InstanceHolder::~InstanceHolder() {
  // Without this test a failed fork would make the kill below address process -1, which means
  // every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace quillmoth::testing
