// Waiting inside a background service's loop in a way its stop can cut short, so that a
// service with a long pause between passes still ends at once when it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quillmoth {

// Waits for `duration` or until a stop is requested on `token`, whichever comes first.
// Gives true when a stop was requested (then the caller's loop should end).
inline bool wait_or_stop(const std::stop_token& token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, token, duration, [] { return false; });
  return token.stop_requested();
}

}  // namespace quillmoth
