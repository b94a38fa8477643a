// The console table of a benchmark program, then each case's time as a ratio
// to the cases it is held against, from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <iomanip>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kb {

// The console table, then the ratios from the median of the repetitions (or
// the only run when there are none).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Each case with the cases it is held against.
    struct comparison {
        std::string mine;
        std::vector<std::string> against;
    };
    explicit ratio_reporter(std::vector<comparison> comparisons)
        : ConsoleReporter(OO_Tabular), comparisons_(std::move(comparisons)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            const std::string &name = r.run_name.function_name;
            const double ns = r.GetAdjustedRealTime() * unit_to_ns(r.time_unit);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median_[name] = ns;
            } else if (r.run_type == Run::RT_Iteration) {
                auto &[sum, n] = single_[name];
                sum += ns;
                ++n;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        std::ostream &out = GetOutputStream();
        out << "\nRatios (real time per message; the median of the repetitions):\n"
            << std::left << std::setw(name_width) << "kestav case" << std::right << std::setw(9)
            << "ns"
            << "  " << std::left << std::setw(26) << "against" << std::right << std::setw(9) << "ns"
            << std::setw(8) << "ratio" << '\n';
        out << std::fixed;
        for (const comparison &c : comparisons_) {
            const double mine = time_of(c.mine);
            for (const std::string &other : c.against) {
                // Either side may be left out by --benchmark_filter.
                const double theirs = time_of(other);
                if (mine <= 0 || theirs <= 0) continue;
                out << std::left << std::setw(name_width) << c.mine << std::right << std::setw(9)
                    << std::setprecision(1) << mine << "  " << std::left << std::setw(26) << other
                    << std::right << std::setw(9) << theirs << std::setw(8) << std::setprecision(2)
                    << mine / theirs << '\n';
            }
        }
        out.flush();
        ConsoleReporter::Finalize();
    }

private:
    static constexpr int name_width = 50;
    static double unit_to_ns(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1.0;
        }
    }
    double time_of(const std::string &name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end() && it->second.second > 0) {
            return it->second.first / it->second.second;
        }
        return 0.0;
    }
    std::vector<comparison> comparisons_;
    std::map<std::string, double> median_;
    std::map<std::string, std::pair<double, int>> single_;
};

}  // namespace kb
