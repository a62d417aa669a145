// Replacing this process with a fresh start of a program (the application's restart), and
// tidying up in the new image after such a start.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

// The environment variable that names the old image's children to the new one.
inline constexpr const char* kInheritedChildrenVariable = "QUILLMOTH_INHERITED_CHILDREN";

// Replaces the process image with `program` started with `argv` (argv[0] included). Only
// the standard streams pass to the new image: every other descriptor is closed on exec.
// The children still running (web and network processes, launched programs) are named
// to the new image, which reaps them. Returns only on failure, with the system's reason.
Status replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& argv);

// The children the old image left behind, being reaped on the thread "qm-reap-image".
// Stopping it (`reaper.request_stop()` and join, or destruction) ends the wait within a
// poll; the children still running then are left to the system.
struct InheritedChildren {
  int count = 0;        // how many children it waits for
  std::jthread reaper;  // not joinable when there is nothing to wait for
};

// In the new image: starts reaping the children the old image named in the environment,
// each within a poll of its end, and takes the name out of the environment (this image's
// own children are not among them). Nothing to wait for when the process was not started
// that way. Call once, early, and keep the result for the whole run.
[[nodiscard]] InheritedChildren reap_inherited_children();

}  // namespace quillmoth::platform
