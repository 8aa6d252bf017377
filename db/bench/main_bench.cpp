// The benchmark program's entry point; every other file in db/bench registers
// its benchmarks with Google Benchmark, and the harness runs them (random
// interleaving of repetitions, medians and spread, the "versus peers" table).
#include "harness.h"

int main(int argc, char** argv) { return halden::bench::main(argc, argv); }
