// Entry point of tallyfix, the usage-history repair program.
#include <iostream>

#include "usage/usage_repair.h"

int main(int argc, char** argv) { return quillmoth::tallyfix_main(argc, argv, std::cout, std::cerr); }
