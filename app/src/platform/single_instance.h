// One running instance per user and application folder: a later launch hands its
// arguments and current folder to the running instance and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillmoth::platform {

// A launch handed over by a later process: its whole argument list and its folder.
using LaunchHandler = std::function<void(std::vector<std::string> arguments, std::string cwd)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Starts taking hand-overs; `on_launch` runs on a listener thread of its own.
  virtual void listen(LaunchHandler on_launch) = 0;
  // Gives the claim up (before a restart re-executes the program); idempotent.
  virtual void release() = 0;
};

struct ClaimOutcome {
  std::unique_ptr<SingleInstance> claim;  // null when the launch was handed over
};

// Claims the instance named by `key`. When another process of the same user holds it,
// sends it `arguments` and `cwd`, waits for its acknowledgement and gives no claim.
// Fails with the system's reason when neither works. Only processes of the same user
// are listened to.
Result<ClaimOutcome> claim_single_instance(const std::string& key, const std::vector<std::string>& arguments,
                                           const std::string& cwd);

}  // namespace quillmoth::platform
