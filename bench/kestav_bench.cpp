// Every case side by side in one run, then each library case's time as a
// ratio to its floor and to its spdlog counterpart.
#include "cases.h"
#include "ratio_reporter.h"
#include "run_main.h"

#include <benchmark/benchmark.h>

#include <utility>

namespace {

// Instantiates one benchmark function per index of kb::cases, so each case's hooks are picked at
// compile time. The reporter later finds times by name, so main builds its comparisons from the
// same table that registration reads.
template <std::size_t I>
void run_case(benchmark::State &state) {
    kb::cases[I].prepare();
    // Cases with no between hook get a bare loop, with no counter or branch in the timed part.
    if constexpr (kb::cases[I].between == nullptr) {
        for (auto _ : state) kb::cases[I].once();
    } else {
        long n = 0;
        for (auto _ : state) {
            kb::cases[I].once();
            // Counting before the test puts the first pause after between_every calls, not before
            // the first one.
            if (++n % kb::between_every == 0) {
                state.PauseTiming();
                kb::cases[I].between();
                state.ResumeTiming();
            }
        }
    }
}

template <std::size_t... I>
void register_all(std::index_sequence<I...>) {
    (benchmark::RegisterBenchmark(kb::cases[I].name, run_case<I>)->Unit(benchmark::kNanosecond),
     ...);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<kb::ratio_reporter::comparison> comparisons;
    for (const kb::case_def &c : kb::cases) {
        // A case without a floor gets no ratio rows, even if it names a peer.
        if (c.floor == nullptr) continue;
        comparisons.push_back({c.name, {}});
        for (const char *other : {c.floor, c.peer, c.peer2})
            if (other != nullptr) comparisons.back().against.emplace_back(other);
    }
    kb::ratio_reporter reporter(std::move(comparisons));
    // Registration is passed as a callback because run_benchmarks calls it only after parsing the
    // options and diverting stdout.
    return kb::run_benchmarks(
        argc, argv, [] { register_all(std::make_index_sequence<kb::case_count>{}); }, reporter);
}
