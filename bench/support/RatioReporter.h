#pragma once
// Benchmarks report ratios against a baseline measured in the same run: this
// console reporter prints the usual table, then one line per (subject,
// baseline) pair with the subject's time per iteration as a multiple of the
// baseline's (below 1: faster than the baseline).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VornexBench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;  // (subject, baseline)

    explicit RatioReporter(Pairs pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                perIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [subject, baseline] : pairs_) {
            const auto s = perIteration_.find(subject);
            const auto b = perIteration_.find(baseline);
            if (s == perIteration_.end() || b == perIteration_.end() || b->second <= 0) {
                continue;
            }
            std::printf("ratio %s / %s: %.2fx time per iteration\n", subject.c_str(), baseline.c_str(),
                        s->second / b->second);
        }
    }

    /// The body of a benchmark program's main.
    static int run(int argc, char** argv, Pairs pairs) {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter(std::move(pairs));
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }

private:
    Pairs pairs_;
    std::map<std::string, double> perIteration_;
};

}  // namespace VornexBench
