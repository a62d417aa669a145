// Entry point of the desktop application quillmoth_ai.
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
      [&arguments] { return quillmoth::run_application(arguments); }, std::cerr);
}
