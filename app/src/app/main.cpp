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
        // What the allocator's arenas free goes back to the system, so that the arenas
        // of short-lived busy threads (the usage collector's parse threads: megabytes
        // each while a history is read) do not stay resident for as long as the
        // application runs. glibc gives back only the free space at an arena's top end,
        // and only when a freed block joins it: with fast bins, small freed blocks stay
        // apart until the next malloc_trim, which joins them but leaves the top of every
        // arena but the first in place; and its adaptive thresholds let that top grow to
        // tens of megabytes. Without fast bins (the per-thread caches still take the
        // small blocks first) and with fixed thresholds every arena shrinks as its blocks
        // are freed. Fewer arenas instead (M_ARENA_MAX) made the parse threads and the
        // collector wait for each other's allocations: a fifth longer collection.
        (void)::mallopt(M_MXFAST, 0);
        (void)::mallopt(M_TRIM_THRESHOLD, 1 << 20);
        (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        return quillmoth::run_application(arguments);
      },
      std::cerr, std::cout);
}
