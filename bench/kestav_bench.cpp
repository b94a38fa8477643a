// Every case side by side in one run, then each library case's time as a
// ratio to its floor and to its spdlog counterpart.
#include "cases.h"
#include "run_main.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iomanip>
#include <map>
#include <ostream>
#include <utility>

namespace {

template <std::size_t I>
void run_case(benchmark::State &state) {
    kb::cases[I].prepare();
    for (auto _ : state) kb::cases[I].once();
}

template <std::size_t... I>
void register_all(std::index_sequence<I...>) {
    (benchmark::RegisterBenchmark(kb::cases[I].name, run_case<I>)->Unit(benchmark::kNanosecond), ...);
}

// The console table, then the ratios from the median of the repetitions (or
// the only run when there are none).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}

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
            << std::left << std::setw(name_width) << "kestav case" << std::right << std::setw(9) << "ns"
            << "  " << std::left << std::setw(26) << "against" << std::right << std::setw(9) << "ns"
            << std::setw(8) << "ratio" << '\n';
        out << std::fixed;
        for (const kb::case_def &c : kb::cases) {
            if (c.floor == nullptr) continue;
            const double mine = time_of(c.name);
            for (const char *other : {c.floor, c.peer, c.peer2}) {
                // Either side may be left out by --benchmark_filter.
                const double theirs = other != nullptr ? time_of(other) : 0.0;
                if (mine <= 0 || theirs <= 0) continue;
                out << std::left << std::setw(name_width) << c.name << std::right << std::setw(9)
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
    std::map<std::string, double> median_;
    std::map<std::string, std::pair<double, int>> single_;
};

}  // namespace

int main(int argc, char **argv) {
    ratio_reporter reporter;
    return kb::run_benchmarks(
        argc, argv, [] { register_all(std::make_index_sequence<kb::case_count>{}); }, reporter);
}
