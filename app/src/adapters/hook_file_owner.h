// One owner for each agent's hook file: the binding thread, the install and uninstall
// commands and the start-up binding change an agent's hook file only under its lock.
#pragma once

#include <mutex>

#include "base/task_source.h"

namespace quillmoth::adapters {

// Takes the lock of `adapter`'s hook file and holds it for the returned guard's life.
// Each agent's file has its own lock, so work on one agent never waits for another. The
// lock is recursive: a caller that keeps a check of the adapter's switch and the write
// together holds it around the installer, which takes it again for its read-change-write.
std::unique_lock<std::recursive_mutex> own_hook_file(TaskSource adapter);

}  // namespace quillmoth::adapters
