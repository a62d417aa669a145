// Linux: every numeric entry of /proc is a process; its short name is /proc/<pid>/comm
// and its image the target of /proc/<pid>/exe.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "platform/process_list.h"

namespace quillmoth::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Gives a number only for names made wholly of digits: "1234" gives 1234, while "self" and the
// empty name give none.
std::optional<int> pid_of(const char* name) {
  if (!name[0]) return std::nullopt;
  int pid = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    // Before the step pid is at most 100,000,000, so the result is at most 1,000,000,009 and fits
    // an int.
    if (pid > 100'000'000) return std::nullopt;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

// None means the process could not be read, usually because it has ended; an empty line still
// counts as a name.
std::optional<std::string> read_comm(const std::string& dir) {
  std::ifstream in(dir + "/comm", std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  return line;
}

std::optional<std::string> read_image_name(const std::string& dir) {
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink cuts a long target without saying so, so a full buffer is refused as possibly
  // incomplete. It also fails where the link may not be read, as for many processes of other
  // users.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view target(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs keeps its old path with this mark.
  if (target.ends_with(kDeletedSuffix)) target.remove_suffix(kDeletedSuffix.size());
  // "/usr/bin/foo (deleted)" has become "/usr/bin/foo" here and leaves "foo".
  auto slash = target.rfind('/');
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

class ProcFsProcessList final : public ProcessList {
 public:
  // Shows each readable process to `wanted` until it returns true, and gives whether it did. A
  // missing image name does not leave a process out.
  Result<bool> find(const std::function<bool(const ProcessEntry&)>& wanted) const override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return fail(Error::from_errno(errno, "cannot list /proc: "));
    bool found = false;
    while (!found) {
      errno = 0;
      dirent* entry = ::readdir(proc);
      if (!entry) break;
      auto pid = pid_of(entry->d_name);
      if (!pid) continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      auto name = read_comm(dir);
      if (!name) continue;  // ended meanwhile
      found = wanted(ProcessEntry{*pid, std::move(*name), read_image_name(dir)});
    }
    ::closedir(proc);
    return found;
  }
};

}  // namespace

std::shared_ptr<const ProcessList> make_system_process_list() { return std::make_shared<ProcFsProcessList>(); }

}  // namespace quillmoth::platform
