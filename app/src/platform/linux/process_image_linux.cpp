// Restart on Linux: every descriptor above the standard streams is marked close-on-exec
// (close_range, else one by one from /proc/self/fd), the children are found by their
// parent in /proc and named in the new image's environment, then execve.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "base/service_thread.h"
#include "platform/process_image.h"
#include "base/util/errno_text.h"
#include "platform/linux/child_wait.h"

extern char** environ;

namespace quillmoth::platform {
namespace {

constexpr std::chrono::milliseconds kInheritedPoll{100};

void close_on_exec_above_standard_streams() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The parent's pid from /proc/<pid>/stat: the field after the command's closing ")".
pid_t parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || pid <= 0) continue;
    if (parent_of(e->d_name) == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Reaps `pids` as each ends, polling, until none is left or a stop is asked for; a
// blocking wait could not be cut short at shutdown.
void reap_until_stopped(std::vector<pid_t>& pids, std::stop_token stop) {
  name_this_thread("qm-reap-image");
  std::mutex mutex;
  std::condition_variable_any wake;  // woken only by the stop
  std::unique_lock lock(mutex);
  for (;;) {
    reap_ended_children(pids);
    if (pids.empty()) return;
    if (wake.wait_for(lock, stop, kInheritedPoll, [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace

Status replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::string children;
  for (pid_t pid : own_children()) children += (children.empty() ? "" : ",") + std::to_string(pid);
  const std::string entry = std::string(kInheritedChildrenVariable) + "=" + children;
  const std::string prefix = std::string(kInheritedChildrenVariable) + "=";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  if (!children.empty()) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  close_on_exec_above_standard_streams();
  ::execve(program.c_str(), args.data(), envp.data());
  return fail(Error::from_errno(errno));
}

InheritedChildren reap_inherited_children() {
  const char* list = std::getenv(kInheritedChildrenVariable);
  if (!list) return {};
  std::vector<pid_t> pids;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    long pid = std::strtol(item.c_str(), &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::unsetenv(kInheritedChildrenVariable);  // not for this image's own children
  if (pids.empty()) return {};
  InheritedChildren out;
  out.count = static_cast<int>(pids.size());
  try {
    out.reaper = std::jthread([pids = std::move(pids)](std::stop_token stop) mutable { reap_until_stopped(pids, stop); });
  } catch (const std::system_error&) {
    return {};  // without a thread the old children stay until this process ends
  }
  return out;
}

}  // namespace quillmoth::platform
