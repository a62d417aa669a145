// Tests as a normal user whose inotify instances other programs took: the kernel counts
// instances per user, so a holder and the code under test both run as `nobody`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quillmoth::testing {

inline constexpr uid_t kNobody = 65534;

// In a forked child of root: becomes `nobody` for good; false when the system refuses.
bool become_nobody();

// Makes `folder` and everything in it `nobody`'s, so that the user can write there.
void give_to_nobody(const std::filesystem::path& folder);

// Runs `body` in a forked child as `nobody`; "" when it gave "" and ended well, else what
// it gave or how it ended.
std::string run_as_nobody(const std::function<std::string()>& body);

// A process of `nobody` holding every inotify instance the user may have (it reports how
// many it took: 0 when another holder has them all), until the holder is destroyed.
class InstanceHolder {
 public:
  InstanceHolder();
  // Holds all instances but `spare_instances`, and in them every watch the user may
  // have but `spare_watches`, on folders it makes under `scratch` (which nobody may write).
  InstanceHolder(int spare_instances, int spare_watches, const std::filesystem::path& scratch);
  ~InstanceHolder();
  InstanceHolder(const InstanceHolder&) = delete;
  InstanceHolder& operator=(const InstanceHolder&) = delete;

  // How many it took; negative when it could not start.
  int taken() const { return taken_; }

 private:
  pid_t pid_ = -1;
  int taken_ = -1;
};

}  // namespace quillmoth::testing
