#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <string>

// A figure printed at the end of the run: the subject benchmark's time over the anchor
// benchmark's, both measured in the same run. Benchmarks are named by the names given to
// benchmark::RegisterBenchmark.
void addRatio(const std::string &figure, const std::string &subject, const std::string &anchor,
              const std::string &anchorLabel);

// Adds the statistic that figures use to a benchmark: its fastest repetition. Other work on a
// busy machine only ever slows a repetition down, so with many short repetitions in random order
// the fastest one stays steady from run to run, where the median lands wherever the load
// happened to be. Figures fall back to the median, or to the single run, for benchmarks without
// it.
benchmark::internal::Benchmark *withFigureStatistic(benchmark::internal::Benchmark *benchmark);

#endif // BENCH_RATIO_H
