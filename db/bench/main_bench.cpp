// The benchmark program's entry point; every other file in db/bench registers
// its benchmarks with Google Benchmark.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
