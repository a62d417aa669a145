// Entry point of tallyfix, the usage-history repair program.
#include <cstdio>

int main(int, char**) {
  std::fputs("tallyfix: the usage-history repair is not built yet.\n", stderr);
  return 1;
}
