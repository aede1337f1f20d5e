#pragma once
// A console reporter that also keeps each benchmark's real time per iteration, so a benchmark
// program can print the ratio of a measured path to the baseline that ran in the same process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pxbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "<label>: <measured time / baseline time> (<target>)" when both ran.
    void PrintTimeRatio(const std::string& measured, const std::string& baseline,
                        const char* label, const char* target) const {
        const auto m = seconds.find(measured);
        const auto b = seconds.find(baseline);
        if (m == seconds.end() || b == seconds.end() || b->second <= 0) {
            std::printf("%s: not measured\n", label);
            return;
        }
        std::printf("%s: %.2f (%s)\n", label, m->second / b->second, target);
    }

    std::map<std::string, double> seconds;
};

}  // namespace pxbench
