// The main of a benchmark program: messages to stdout go to /dev/null, the
// reporter's results to the real stdout.
#pragma once

#include "cases.h"
#include "env.h"

#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>

#include <ostream>

namespace kb {

template <typename RegisterCases>
int run_benchmarks(int argc, char **argv, RegisterCases register_cases,
                   benchmark::BenchmarkReporter &reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    start();
    const int results_fd = divert_stdout();
    __gnu_cxx::stdio_filebuf<char> results_buf(results_fd, std::ios::out);
    std::ostream results(&results_buf);
    register_cases();
    reporter.SetOutputStream(&results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    finish();
    return 0;
}

}  // namespace kb
