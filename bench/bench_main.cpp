// Runs every registered benchmark, then prints one line per figure:
//   ratio NAME = X.XX (anchor ANCHOR)

#include "ratio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// subject and anchor are benchmark names that main looks up only after the run, so a Ratio may be
// added before its benchmarks are registered. anchorLabel is only printed.
struct Ratio {
    std::string figure, subject, anchor, anchorLabel;
};

const char *const kFigureStatistic = "fastest";

double fastest(const std::vector<double> &times) {
    return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

// addRatio is called from initialisers of static variables in other files, whose order against
// this file's is unspecified. A static inside the function is built on the first call, so the list
// exists whenever they run.
std::vector<Ratio> &ratios() {
    static std::vector<Ratio> all;
    return all;
}

// The console table as usual, and each benchmark's time kept for the figures.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            // Repetitions arrive as iteration runs and their statistics as aggregates, each kind
            // kept in its own map. With several repetitions singles_ holds the one reported last;
            // time() falls back to it only when neither aggregate was recorded.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == kFigureStatistic)
                fastest_[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration)
                singles_[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time per iteration in the benchmark's time unit, or a negative value if it didn't run.
    double time(const std::string &name) const {
        if (const auto best = fastest_.find(name); best != fastest_.end())
            return best->second;
        if (const auto median = medians_.find(name); median != medians_.end())
            return median->second;
        if (const auto single = singles_.find(name); single != singles_.end())
            return single->second;
        return -1;
    }

private:
    std::map<std::string, double> fastest_, medians_, singles_;
};

} // namespace

benchmark::internal::Benchmark *withFigureStatistic(benchmark::internal::Benchmark *benchmark) {
    return benchmark->ComputeStatistics(kFigureStatistic, fastest);
}

void addRatio(const std::string &figure, const std::string &subject, const std::string &anchor,
              const std::string &anchorLabel) {
    ratios().push_back({figure, subject, anchor, anchorLabel});
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever is left is an argument nobody
    // handles.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    for (const Ratio &ratio : ratios()) {
        const double subject = reporter.time(ratio.subject), anchor = reporter.time(ratio.anchor);
        // A benchmark left out by a filter has time -1, so its figure is dropped, and a zero
        // anchor never divides. 6 ms over 4 ms prints 1.50; both sides must use the same time
        // unit.
        if (subject > 0 && anchor > 0)
            std::printf("ratio %s = %.2f (anchor %s)\n", ratio.figure.c_str(), subject / anchor,
                        ratio.anchorLabel.c_str());
    }
    return 0;
}
