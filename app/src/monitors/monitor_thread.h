// The one thread a monitor runs its loop on: started once, asked to stop and joined when
// the monitor stops.
#pragma once

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/util/result.h"

namespace quillmoth::monitors {

// Starts `thread` on `loop(stop_token)` unless it runs already; the system's reason when
// no thread can be made.
template <class Loop>
Status start_monitor_thread(std::jthread& thread, Loop loop) {
  if (thread.joinable()) return {};
  try {
    thread = std::jthread(std::move(loop));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

// Asks `thread` to stop and waits until it has; nothing when it does not run.
inline void stop_monitor_thread(std::jthread& thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

}  // namespace quillmoth::monitors
