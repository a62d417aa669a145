// quillmoth-bridge: run by agent hooks.
#include <cstdio>

int main(int, char**) {
  std::fputs("quillmoth-bridge: not built yet\n", stderr);
  return 1;
}
