// Entry point of tallyfix, the usage-history repair program.
#include <iostream>

#include "platform/known_folders.h"
#include "usage/usage_repair.h"

int main(int argc, char** argv) {
  auto folders = quillmoth::platform::make_system_known_folders();
  return quillmoth::tallyfix_main(*folders, argc, argv, std::cout, std::cerr);
}
