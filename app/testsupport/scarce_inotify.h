// Tests as a normal user whose inotify instances other programs took: the kernel counts
// instances per user, so a holder and the code under test both run as one user. Each test
// process takes a user of its own, one no account and no running process has, so that
// runs side by side (the suites of several checkouts at once) cannot take each other's
// instances.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quillmoth::testing {

// The user of this test process: chosen once, from its process id, among the ids that
// no account has and no process runs as (its group has the same number).
uid_t scarce_test_uid();

// In a forked child of root: becomes the test user for good; false when the system refuses.
bool become_test_user();

// Makes `folder` and everything in it the test user's, so that the user can write there.
void give_to_test_user(const std::filesystem::path& folder);

// Runs `body` in a forked child as the test user; "" when it gave "" and ended well, else
// what it gave or how it ended.
std::string run_as_test_user(const std::function<std::string()>& body);

// A process of the test user holding every inotify instance the user may have (it reports
// how many it took: 0 when another holder has them all), until the holder is destroyed.
class InstanceHolder {
 public:
  InstanceHolder();
  // Holds all instances but `spare_instances`, and in them every watch the user may
  // have but `spare_watches`, on folders it makes under `scratch` (which the user may write).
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
