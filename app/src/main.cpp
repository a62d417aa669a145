// Entry point of the desktop application quillmoth_ai.
#include <cstdio>

int main(int, char**) {
  std::fputs("quillmoth_ai: the desktop shell is not built yet; nothing to start.\n", stderr);
  return 1;
}
