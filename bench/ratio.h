#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <string>

// A figure printed at the end of the run: the subject benchmark's time over the anchor
// benchmark's, both measured in the same run. Benchmarks are named by the names given to
// benchmark::RegisterBenchmark.
void addRatio(const std::string &figure, const std::string &subject, const std::string &anchor,
              const std::string &anchorLabel);

// Adds the statistic that figures use to a benchmark: the time that the fastest tenth of its
// repetitions reached. A busy machine slows repetitions down but never speeds them up, so this
// stays steadier from run to run than the median, which lands wherever the load happened to be.
// Figures fall back to the median, or to the single run, for benchmarks without it.
benchmark::internal::Benchmark *withFigureStatistic(benchmark::internal::Benchmark *benchmark);

#endif // BENCH_RATIO_H
