#include "adapters/hook_file_owner.h"

#include <array>
#include <cstddef>

namespace quillmoth::adapters {

std::unique_lock<std::recursive_mutex> own_hook_file(TaskSource adapter) {
  // One per source; "unknown" has no file but a lock all the same, so no caller needs a check.
  static std::array<std::recursive_mutex, kAllTaskSources.size()> locks;
  return std::unique_lock(locks[static_cast<std::size_t>(adapter)]);
}

}  // namespace quillmoth::adapters
