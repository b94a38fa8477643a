// Several processes append to one log file through the library at once:
// every line arrives whole, none is torn or mixed with another.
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

// Forks several processes that log to one shared file, then reads the file back in the parent test
// and checks it line by line. Writers and checker share no counters: each message follows from the
// writer's number and a sequence number, so the file alone shows a torn, lost, repeated or
// reordered line. Failures inside the forked processes come back as exit codes, before the file is
// read.
constexpr int writers = 8;
constexpr int lines_each = 20000;

// Every 50th line is longer than a page (up to 12 KB), where a write in pieces would show.
std::size_t length_of(int seq) { return seq % 50 == 0 ? 4100 + seq % 8000 : 10 + seq % 200; }

// Returns the writer's exit code: 2 when initialisation fails, 3 when the start pipe gives
// anything but end of file, 4 when at least one call returned zero or less. A failed call does not
// end the loop.
int run_writer(int writer, int start_fd) {
    if (kestav_init() != 0) return 2;
    char go;
    // All writers start together: the start pipe is closed when all are ready.
    if (read(start_fd, &go, 1) != 0) return 3;
    const std::string sub = "w" + std::to_string(writer);
    int failed = 0;
    for (int seq = 0; seq < lines_each; ++seq) {
        const std::string msg = kt::stress_message(writer, seq, length_of(seq));
        // The sequence number also goes in as the line number, so the header and the message can
        // be checked against each other.
        const int n = _kestav("append.c", seq, "append", sub.c_str(), KESTAV_LEVEL_INFO, "%s",
                              msg.c_str());
        failed += n <= 0;
    }
    kestav_uninit();
    return failed == 0 ? 0 : 4;
}

TEST(ConcurrentAppend, EightProcessesNoLineTornOrInterleaved) {
    const kt::temp_dir dir;
    const std::string log = dir.file("shared.log");
    kt::write_config("append=outputto=" + log + ":level=DEBUG\n");

    const kt::child_result r = kt::run_child([] {
        int start[2];
        if (pipe(start) != 0) return 10;
        std::vector<pid_t> pids;
        for (int w = 0; w < writers; ++w) {
            const pid_t pid = fork();
            if (pid < 0) return 11;
            if (pid == 0) {
                // End of file comes only when no process holds the write end, so a writer that
                // kept its copy would wait on itself forever.
                close(start[1]);
                _exit(run_writer(w, start[0]));
            }
            pids.push_back(pid);
        }
        close(start[0]);
        close(start[1]);
        int worst = 0;
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            // An exit code stays as it is and a signal is moved above 100: signal 9 gives 109.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
            if (code > worst) worst = code;
        }
        return worst;
    });
    kt::remove_config();
    ASSERT_TRUE(kt::exited_0_with(r, "", ""))
        << "4: a call did not write; above 100: a writer died by signal";

    // The views in lines point into this string, so it must outlive them.
    const std::string text = kt::read_file(log);
    std::vector<std::string_view> lines;
    EXPECT_TRUE(kt::split_lines(text, lines)) << "the file ends in a partial line";
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * lines_each));

    // Per writer, its lines in the order it wrote them, each exactly once.
    std::vector<long> next(writers, 0);
    int bad = 0;
    for (std::string_view line : lines) {
        kt::parsed_line l;
        int w = -1;
        // The size test comes before the indexing, and w0 to w7 are accepted, which keeps w a
        // valid index into next.
        if (kt::parse_log_line(line, l) && l.module == "append" && l.submodule.size() == 2 &&
            l.submodule[0] == 'w' && l.submodule[1] >= '0' && l.submodule[1] < '0' + writers) {
            w = l.submodule[1] - '0';
        }
        const long seq = w >= 0 ? kt::check_stress_message(l.message, w) : -1;
        // A negative seq is tested first because w may then be -1. After a gap the expected number
        // stays put: if 5 is lost, 6 and all later lines of that writer count as bad.
        if (seq < 0 || seq != next[w] || l.line != seq) {
            if (++bad <= 3) ADD_FAILURE() << "bad line: " << line.substr(0, 200);
            continue;
        }
        ++next[w];
    }
    EXPECT_EQ(bad, 0);
    // Lines missing from a writer's end show up only here.
    for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], lines_each) << "writer " << w;
    std::size_t longest = 0;
    for (std::string_view line : lines) longest = std::max(longest, line.size() + 1);
    std::printf("concurrent appends: %d processes, %zu lines, %zu bytes, longest line %zu bytes\n",
                writers, lines.size(), text.size(), longest);
}

// Lines of 5,000 bytes and more, from fewer processes, checked byte for byte.
TEST(ConcurrentAppend, FourProcessesLongLinesByteForByte) {
    kt::temp_dir dir;
    const std::string log = dir.file("shared.log");
    kt::write_config("w=outputto=" + log + "\n");
    constexpr int processes = 4;
    constexpr int lines = 300;
    // Filler runs from 5000 to 5222 bytes, with one letter per writer: message(1, 8) is "1:8:",
    // 5037 times 'b', then "$".
    const auto message = [](int w, int i) {
        return std::to_string(w) + ":" + std::to_string(i) + ":" +
               std::string(5000 + 37 * (i % 7), char('a' + w)) + "$";
    };
    const auto r = kt::run_child([&] {
        std::vector<pid_t> pids;
        for (int w = 0; w < processes; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                if (kestav_init() != 0) _exit(2);
                for (int i = 0; i < lines; ++i) {
                    if (_kestav("a.c", w, "w", nullptr, KESTAV_LEVEL_INFO, "%s",
                                message(w, i).c_str()) <= 0)
                        _exit(3);
                }
                _exit(0);
            }
            pids.push_back(pid);
        }
        int failed = 0;
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        KT_REQUIRE(failed == 0);
        return 0;
    });
    ASSERT_TRUE(kt::exited_0_with(r, "", ""));
    // Real stamps vary, so they are masked to let whole lines be compared with kt::log_line.
    const std::string text = kt::mask_stamps(kt::read_file(log));
    int next[processes] = {};
    int total = 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1, ++total) {
        const std::string line = text.substr(start, nl + 1 - start);
        const int w = line.size() > 18 ? line[18] - '0' : -1;  // "[stamp] INFO:(a.c,W"
        // One digit is read, so processes must not exceed 10. The bound on next[w] catches a
        // surplus line.
        ASSERT_TRUE(w >= 0 && w < processes && next[w] < lines) << "torn line " << total;
        ASSERT_TRUE(line == kt::log_line("INFO", "a.c", w, "w", nullptr, message(w, next[w])))
            << "torn line " << total;
        ++next[w];
    }
    // start stands just past the last newline, so a partial last line would leave it short of the
    // end.
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(total, processes * lines);
}

}  // namespace
