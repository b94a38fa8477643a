// Many threads logging at once: dropped messages, one file destination and
// stdout (on /dev/null), each with the library as it is and with every call
// under one global mutex, the remedy a program has for a library that is not
// thread-safe. Run the same binary against another build of the library
// (bench/compare.sh) to hold both side by side.
#include "cases.h"
#include "run_main.h"

#include <benchmark/benchmark.h>

#include <iomanip>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace {

std::mutex g_everything;

enum class guard { none, global_mutex };

struct mode {
    const char *name;
    void (*prepare)();
    const char *module;
    bool against_mutex;  // also measured under one global mutex
};

// "web" is below its threshold in the first configuration and written to
// stdout in the second; "store" goes to a file. The other dropped cases are
// those of the single-thread benchmark: a second row of a first byte, a name
// no row has whose first byte two rows start with, a sub-module list that
// the first two bytes of "auth" do not decide.
const mode modes[] = {
    {"dropped:unique_first_byte", kb::prepare_below_threshold_1, "web", true},
    {"dropped:second_row_of_a_first_byte", kb::prepare_shared_first_byte, "app.net", false},
    {"dropped:unnamed_module_of_a_shared_first_byte", kb::prepare_shared_first_byte, "app.ui",
     false},
    {"dropped:submodule_undecided_by_two_bytes", kb::prepare_undecided_submodule, "web", false},
    {"file", kb::prepare_written, "store", true},
    {"stdout", kb::prepare_written, "web", true},
};

void run(benchmark::State &state, const mode &m, guard g) {
    // The other threads wait at the loop's start until this one is done.
    if (state.thread_index() == 0) m.prepare();
    for (auto _ : state) {
        if (g == guard::global_mutex) {
            const std::lock_guard<std::mutex> one_at_a_time(g_everything);
            kb::kestav_message(m.module);
        } else {
            kb::kestav_message(m.module);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The console table, then lines per second of each case, added up over its
// threads, and the library's figure against the global mutex's.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const auto it = r.counters.find("items_per_second");
            if ((median || r.run_type == Run::RT_Iteration) && it != r.counters.end()) {
                rate_[r.run_name.function_name + "/threads:" + std::to_string(r.threads)] =
                    it->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        std::ostream &out = GetOutputStream();
        out << "\nLines per second, all threads together:\n" << std::fixed << std::setprecision(0);
        for (const auto &[name, rate] : rate_) out << "rate " << name << ' ' << rate << '\n';
        out << "\nThe library against the same calls under one global mutex:\n"
            << std::setprecision(2);
        for (const auto &[name, rate] : rate_) {
            const std::string plain = "/none/";
            const std::size_t at = name.find(plain);
            if (at == std::string::npos) continue;
            std::string locked = name;
            locked.replace(at, plain.size(), "/global_mutex/");
            if (const auto it = rate_.find(locked); it != rate_.end() && it->second > 0) {
                out << "ratio " << name << " " << rate / it->second << '\n';
            }
        }
        out << "\nEight threads against one:\n";
        const std::string eight = "/threads:8";
        for (const auto &[name, rate] : rate_) {
            if (!name.ends_with(eight)) continue;
            const std::string base = name.substr(0, name.size() - eight.size());
            if (const auto it = rate_.find(base + "/threads:1");
                it != rate_.end() && it->second > 0) {
                out << "scaling " << base << " " << rate / it->second << '\n';
            }
        }
        out.flush();
        ConsoleReporter::Finalize();
    }

private:
    std::map<std::string, double> rate_;
};

}  // namespace

void register_cases() {
    for (const mode &m : modes) {
        for (const guard g : {guard::none, guard::global_mutex}) {
            if (g == guard::global_mutex && !m.against_mutex) continue;
            const std::string name = std::string("threads/") + m.name +
                                     (g == guard::none ? "/none/" : "/global_mutex/") + "lines";
            benchmark::RegisterBenchmark(name.c_str(), run, m, g)
                ->Threads(1)
                ->Threads(8)
                ->UseRealTime()
                ->Unit(benchmark::kNanosecond);
        }
    }
}

int main(int argc, char **argv) {
    rate_reporter reporter;
    return kb::run_benchmarks(argc, argv, register_cases, reporter);
}
