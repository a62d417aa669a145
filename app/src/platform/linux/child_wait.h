// Reaping a list of children without blocking, for the threads that wait on them.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

namespace quillmoth::platform {

// Reaps those of `pids` that have ended and drops them from the list, with those that
// are no children of this process (any more). Never blocks.
inline void reap_ended_children(std::vector<pid_t>& pids) {
  std::erase_if(pids, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  });
}

}  // namespace quillmoth::platform
