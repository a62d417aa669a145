// Timing marks along a large body's way to the page, for finding where the time goes:
// with QUILLMOTH_BODY_TIMES=1 in the environment (the web process inherits it), each step
// writes one line to standard error,
//   quillmoth-body-times <side> <body id> <step> <monotonic clock, µs> <minor faults>
// (the page faults of the marking thread so far: the fresh pages a step touched)
// with the app's steps on side "app" and the web process's on side "web"; both read the
// same clock, so the lines of one body line up. The app's first two steps of a reply
// ("answer", "written": its text) come before the body has an id and carry "-".
// Off, a mark costs one test of a flag.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillmoth::platform::gtk {

inline bool body_times_on() {
  // The environment is the whole process's, and read once.
  static const bool on = [] {
    const char* v = std::getenv("QUILLMOTH_BODY_TIMES");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

inline void body_time_mark(const char* side, const char* id, const char* step) {
  if (!body_times_on()) return;
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  rusage use{};
  ::getrusage(RUSAGE_THREAD, &use);
  std::fprintf(stderr, "quillmoth-body-times %s %s %s %lld %ld\n", side, id, step,
               static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000, use.ru_minflt);
}

}  // namespace quillmoth::platform::gtk
