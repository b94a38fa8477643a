// Runs N messages of one case, for instruction counts under callgrind:
//     kestav_calls CASE N      kestav_calls --list
#include "cases.h"
#include "env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

template <std::size_t I>
void run_case(long n) {
    kb::cases[I].prepare();
    for (long i = 0; i < n; ++i) {
        kb::cases[I].once();
        // Counting from i + 1 puts the hook after messages 1024, 2048 and so on, so a run of 1000
        // never calls it. For a case without a hook the test is a constant false.
        if (kb::cases[I].between != nullptr && (i + 1) % kb::between_every == 0)
            kb::cases[I].between();
    }
}

template <std::size_t... I>
bool run_named(const char *name, long n, std::index_sequence<I...>) {
    bool found = false;
    ((std::strcmp(kb::cases[I].name, name) == 0 ? (run_case<I>(n), found = true) : false), ...);
    return found;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const kb::case_def &c : kb::cases) std::printf("%s\n", c.name);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE N | --list\n", argv[0]);
        return 2;
    }
    kb::start();
    // The returned descriptor is dropped because nothing is printed to stdout after this, and the
    // error below goes to stderr.
    kb::divert_stdout();
    const bool found = run_named(argv[1], std::atol(argv[2]),
                                 std::make_index_sequence<kb::case_count>{});
    kb::finish();
    if (!found) std::fprintf(stderr, "%s: no case %s\n", argv[0], argv[1]);
    return found ? 0 : 2;
}
