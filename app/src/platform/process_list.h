// The system's list of running processes, so monitors can tell whether an agent's program
// is running; Linux reads /proc, tests use a fake list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/util/result.h"

namespace quillmoth::platform {

// One running process as the list shows it.
struct ProcessEntry {
  int pid = 0;
  // The short name the system keeps for the process (on Linux "comm", at most 15 bytes).
  std::string name;
  // The file name of its program image, when it can be read (another user's process
  // often hides it).
  std::optional<std::string> image_name;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Walks the running processes until `wanted` answers true; gives whether one did.
  // Fails with the system's reason only when the list cannot be taken at all; a process
  // that ends during the walk or cannot be read is passed over.
  virtual Result<bool> find(const std::function<bool(const ProcessEntry&)>& wanted) const = 0;
};

// The list of this system.
std::shared_ptr<const ProcessList> make_system_process_list();

}  // namespace quillmoth::platform
