#pragma once
// Benchmarks report ratios against a baseline measured in the same run: this
// console reporter prints the usual table, then one line per (subject,
// baseline) pair with the subject's time per iteration as a multiple of the
// baseline's (below 1: faster than the baseline).
//
// A ratio is taken between medians over repetitions whose order is shuffled,
// so that a change in the machine's load (other work, a frequency step)
// falls on both sides alike instead of on whichever arm ran at that moment.
// `run` asks for that by default; flags given on the command line win.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VornexBench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;  // (subject, baseline)
    /// Printed after the ratios, for figures of a program's own.
    using Epilogue = std::function<void(const RatioReporter&)>;

    explicit RatioReporter(Pairs pairs, Epilogue epilogue = {})
        : pairs_(std::move(pairs)), epilogue_(std::move(epilogue)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                repetitions_[name].push_back(run.GetAdjustedRealTime());
            }
        }
    }

    /// The median time per iteration of benchmark `name` (its run name, as the
    /// table prints it without the aggregate's suffix); 0 when it did not run.
    double perIteration(const std::string& name) const {
        if (const auto median = medians_.find(name); median != medians_.end()) {
            return median->second;
        }
        const auto times = repetitions_.find(name);
        if (times == repetitions_.end() || times->second.empty()) {
            return 0;
        }
        auto sorted = times->second;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t middle = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [subject, baseline] : pairs_) {
            const double s = perIteration(subject);
            const double b = perIteration(baseline);
            if (s <= 0 || b <= 0) {
                continue;
            }
            std::printf("ratio %s / %s: %.2fx median time per iteration\n", subject.c_str(), baseline.c_str(), s / b);
        }
        if (epilogue_) {
            epilogue_(*this);
        }
    }

    /// The body of a benchmark program's main.
    static int run(int argc, char** argv, Pairs pairs, Epilogue epilogue = {}) {
        std::vector<char*> arguments(argv, argv + argc);
        char interleave[] = "--benchmark_enable_random_interleaving=true";
        char repetitions[] = "--benchmark_repetitions=5";
        // Before the caller's own flags, which the library reads last.
        arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), {interleave, repetitions});
        int count = static_cast<int>(arguments.size());
        benchmark::Initialize(&count, arguments.data());
        RatioReporter reporter(std::move(pairs), std::move(epilogue));
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }

private:
    Pairs pairs_;
    Epilogue epilogue_;
    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> repetitions_;
};

}  // namespace VornexBench
