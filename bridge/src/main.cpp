// quillmoth-bridge: started by an agent's hook with the hook's payload on standard
// input; drops one event file into the application's inbox and prints the answer.
#include "run_emit.h"

int main(int argc, char** argv) { return quillmoth::bridge::bridge_main(argc, argv); }
