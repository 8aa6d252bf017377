// The application's benchmark program: the engine's harness runs every row
// (random interleaving of repetitions, medians and spread, the "versus
// peers" table).
#include "harness.h"

int main(int argc, char** argv) { return halden::bench::main(argc, argv); }
