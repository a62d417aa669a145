// One running instance per user: the first launch listens on a private local socket, a
// later launch hands its arguments (deep links among them) to it and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

struct Handoff {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
};

// Called on the listener's own thread ("quillmoth-inst") for each later launch; post to
// the main thread from there.
using HandoffHandler = std::function<void(Handoff)>;

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;  // stops listening and removes the socket
};

struct InstanceClaim {
  // Set for the first instance: keep it for the life of the process.
  std::unique_ptr<InstanceGuard> guard;
  // True when the arguments went to the running instance: this launch should exit.
  bool forwarded = false;
};

// Claims the instance named `app_id` for this user. The folder is `dir` when given, else
// "$XDG_RUNTIME_DIR/<app_id>", else "<temp>/<app_id>-<uid>" while that is ours; when
// another user made that name first (or a link or file stands there), the folder
// "quillmoth-ai/instance/<app_id>" in the user's own cache folder ("$XDG_CACHE_HOME",
// else "~/.cache"), which then serves every later launch while it is there. It must be
// ours and private; the one in the cache folder is judged on its whole path (no link of
// another user's, no folder another user can write, on the way) and what is missing of
// it is made 0700.
// Only connections from the same user are heard, and the arguments are handed only to a
// listener of the same user: another user's listener at the socket fails the claim
// (refused, nothing sent). Fails when neither role can be taken.
Result<InstanceClaim> claim_single_instance(std::string_view app_id, const Handoff& mine, HandoffHandler on_handoff,
                                            std::optional<std::filesystem::path> dir = std::nullopt);

// The arguments that are links of one of the schemes ("quillmoth:..."), scheme compared
// without regard to case, in their order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace quillmoth::platform
