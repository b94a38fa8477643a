// Several processes append to one log file through the library at once, many
// short lines with a few longer than a page, or every line long: each arrives
// whole, in its writer's order, none torn or mixed with another.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How many processes write how many lines of which lengths.
struct append_case {
    const char *name;
    int writers;  // at most 10: a writer is one digit of its sub-module's name
    int lines_each;
    std::size_t (*length_of)(int seq);
};
void PrintTo(const append_case &c, std::ostream *os) { *os << c.name; }

const append_case append_cases[] = {
    // Every 50th line is longer than a page (up to 12 KB), where a write in pieces would show.
    {"EightProcessesShortAndLongLines", 8, 20000,
     [](int seq) -> std::size_t { return seq % 50 == 0 ? 4100 + seq % 8000 : 10 + seq % 200; }},
    // Every line 5,000 bytes and more, from fewer processes.
    {"FourProcessesLongLines", 4, 300,
     [](int seq) -> std::size_t { return 5000 + 37 * static_cast<std::size_t>(seq % 7); }},
};

int run_writer(const append_case &c, int writer, int start_fd) {
    if (kestav_init() != 0) return 2;
    char go;
    // All writers start together: the start pipe is closed when all are ready.
    if (read(start_fd, &go, 1) != 0) return 3;
    const std::string sub = "w" + std::to_string(writer);
    int failed = 0;
    for (int seq = 0; seq < c.lines_each; ++seq) {
        const std::string msg = kt::stress_message(writer, seq, c.length_of(seq));
        const int n = _kestav("append.c", seq, "append", sub.c_str(), KESTAV_LEVEL_INFO, "%s",
                              msg.c_str());
        failed += n <= 0;
    }
    kestav_uninit();
    return failed == 0 ? 0 : 4;
}

class ConcurrentAppend : public ::testing::TestWithParam<append_case> {};

TEST_P(ConcurrentAppend, NoLineTornOrInterleaved) {
    const append_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string log = dir.file("shared.log");
    kt::write_config("append=outputto=" + log + ":level=DEBUG\n");

    const kt::child_result r = kt::run_child([&c] {
        int start[2];
        if (pipe(start) != 0) return 10;
        std::vector<pid_t> pids;
        for (int w = 0; w < c.writers; ++w) {
            const pid_t pid = fork();
            if (pid < 0) return 11;
            if (pid == 0) {
                close(start[1]);
                _exit(run_writer(c, w, start[0]));
            }
            pids.push_back(pid);
        }
        close(start[0]);
        close(start[1]);
        int worst = 0;
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
            if (code > worst) worst = code;
        }
        return worst;
    });
    kt::remove_config();
    ASSERT_TRUE(kt::exited_0_with(r, "", ""))
        << "4: a call did not write; above 100: a writer died by signal";

    const std::string text = kt::read_file(log);
    std::vector<std::string_view> lines;
    EXPECT_TRUE(kt::split_lines(text, lines)) << "the file ends in a partial line";
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.writers * c.lines_each));

    // Per writer, its lines in the order it wrote them, each exactly once,
    // every field as it was logged.
    std::vector<long> next(static_cast<std::size_t>(c.writers), 0);
    int bad = 0;
    for (std::string_view line : lines) {
        kt::parsed_line l;
        int w = -1;
        if (kt::parse_log_line(line, l) && l.level == "INFO" && l.file == "append.c" &&
            l.module == "append" && l.submodule.size() == 2 && l.submodule[0] == 'w' &&
            l.submodule[1] >= '0' && l.submodule[1] < '0' + c.writers) {
            w = l.submodule[1] - '0';
        }
        const long seq = w >= 0 ? kt::check_stress_message(l.message, w) : -1;
        if (seq < 0 || seq != next[static_cast<std::size_t>(w)] || l.line != seq) {
            if (++bad <= 3) ADD_FAILURE() << "bad line: " << line.substr(0, 200);
            continue;
        }
        ++next[static_cast<std::size_t>(w)];
    }
    EXPECT_EQ(bad, 0);
    for (int w = 0; w < c.writers; ++w)
        EXPECT_EQ(next[static_cast<std::size_t>(w)], c.lines_each) << "writer " << w;
    std::size_t longest = 0;
    for (std::string_view line : lines) longest = std::max(longest, line.size() + 1);
    std::printf("concurrent appends: %d processes, %zu lines, %zu bytes, longest line %zu bytes\n",
                c.writers, lines.size(), text.size(), longest);
}

INSTANTIATE_TEST_SUITE_P(Processes, ConcurrentAppend, ::testing::ValuesIn(append_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
