#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <string>

// A figure printed at the end of the run: the subject benchmark's median CPU time per iteration
// over the anchor benchmark's, both measured in the same run. Benchmarks are named by the names
// given to benchmark::RegisterBenchmark.
void addRatio(const std::string &figure, const std::string &subject, const std::string &anchor,
              const std::string &anchorLabel);

#endif // BENCH_RATIO_H
