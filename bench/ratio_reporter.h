#pragma once
// What every benchmark here shares: a measured path and its baseline run as short repetitions,
// interleaved at random, and each is judged by its fastest repetition. On a shared machine the
// others' load only ever adds time, and it adds it to both sides alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pxbench {

inline double Fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// For BENCHMARK(...)->Apply(pxbench::Compare): real time in milliseconds, 12 repetitions of
// at least 0.3 s each, and their minimum.
inline void Compare(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.3)
        ->Repetitions(12)
        ->ComputeStatistics("min", Fastest);
}

// For BENCHMARK(...)->Apply(pxbench::CompareSingleRuns), for paths that start processes: each
// repetition is one run, and the fastest of 100 counts. A repetition of many runs would carry
// their mean, into which every moment that another process took the machine adds; the fastest
// single run is what the path costs when nothing else gets in its way.
inline void CompareSingleRuns(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(100)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", Fastest);
}

// Keeps the fastest repetition of each benchmark, in milliseconds, for the figures printed
// after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "min")
                milliseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // The fastest time of `name`, or 0 when it did not run.
    double Time(const std::string& name) const {
        const auto found = milliseconds.find(name);
        return found == milliseconds.end() ? 0 : found->second;
    }

    // Prints "<label>: <measured / baseline> (<target>)" when both ran.
    void PrintTimeRatio(const std::string& measured, const std::string& baseline, const char* label,
                        const char* target) const {
        PrintRatio(label, Time(measured), Time(baseline), target);
    }

    // The same for times in milliseconds that the caller has; a time of 0 is "did not run".
    static void PrintRatio(const char* label, double measured, double baseline,
                           const char* target) {
        if (measured <= 0 || baseline <= 0)
            std::printf("%s: not measured\n", label);
        else
            std::printf("%s: %.3f (%s)\n", label, measured / baseline, target);
    }

  private:
    std::map<std::string, double> milliseconds;
};

// benchmark::Initialize with random interleaving on by default; a flag given on the command
// line comes later and wins.
inline void InitializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

}  // namespace pxbench
