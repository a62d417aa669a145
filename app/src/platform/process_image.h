// Replacing this process with a fresh start of a program (the application's restart), and
// tidying up in the new image after such a start.
#pragma once

#include <filesystem>
#include <string>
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

// In the new image: reaps, on a thread of its own ("quillmoth-reap"), the children the
// old image left behind, as each ends; nothing when the process was not started that way.
// Call once, early. Gives how many children it waits for.
int reap_inherited_children();

}  // namespace quillmoth::platform
