// Entry point of the desktop application quillmoth_ai.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "platform/known_folders.h"
#include "usage/usage_repair.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return quillmoth::program_entry(
      arguments,
      [] {
        auto folders = quillmoth::platform::make_system_known_folders();
        return quillmoth::run_tallyfix_repair(*folders, std::cout, std::cerr);
      },
      [&arguments] {
        // The application's threads share two allocator arenas rather than taking one
        // each: glibc gives back what a thread's arena freed only at its top end, so the
        // arenas of the usage collector's parse threads would each keep megabytes
        // resident for as long as the application runs.
        (void)::mallopt(M_ARENA_MAX, 2);
        return quillmoth::run_application(arguments);
      },
      std::cerr);
}
