// The loop of a background service that runs one pass at a time with a pause between
// passes: its thread named, the pause cut short by a stop.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/stop_wait.h"

namespace quillmoth {

// On the calling thread: names it `name` (the system keeps the first 15 bytes), then runs
// `pass` at once and again after every `interval` until a stop is requested on `stop`. A
// pass under way is finished; the pause ends at once.
inline void run_passes_until_stopped(const std::stop_token& stop, std::string_view name,
                                     std::chrono::milliseconds interval, const std::function<void()>& pass) {
  const std::string system_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
  while (!stop.stop_requested()) {
    pass();
    if (wait_or_stop(stop, interval)) break;
  }
}

}  // namespace quillmoth
