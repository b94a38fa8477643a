// Standard output a slow pipe, and the host's SIGALRM handler installed
// without SA_RESTART firing every 50 microseconds: every line that a call
// reports written arrives whole, once, in its place among the host's own
// output. A stream whose reader has stopped leaves the host's signals free.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_alarms;
void on_alarm(int) { g_alarms = g_alarms + 1; }

TEST(InterruptedStream, LinesToASlowPipeArriveWholeBetweenTheHostsOwn) {
    kt::temp_dir dir;
    const std::string received = dir.file("received");
    kt::write_config("net=outputto=/dev/stdout\n");
    constexpr long lines = 300;
    const auto r = kt::run_child([&] {
        alarm(0);
        int p[2];
        KT_REQUIRE(pipe(p) == 0);
        const pid_t reader = fork();
        if (reader == 0) {
            // Reads a little at a time, so that most writes wait for room.
            close(p[1]);
            const int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            char buf[2048];
            for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
                if (write(out, buf, static_cast<std::size_t>(n)) != n) _exit(1);
                usleep(50);
            }
            _exit(0);
        }
        close(p[0]);
        KT_REQUIRE(dup2(p[1], 1) == 1);
        close(p[1]);
        struct sigaction sa {};
        sa.sa_handler = on_alarm;  // no SA_RESTART: an interrupted write fails with EINTR
        sigemptyset(&sa.sa_mask);
        KT_REQUIRE(sigaction(SIGALRM, &sa, nullptr) == 0);
        KT_REQUIRE(kestav_init() == 0);
        const itimerval often{{0, 50}, {0, 50}};
        KT_REQUIRE(setitimer(ITIMER_REAL, &often, nullptr) == 0);
        long positive = 0;
        for (long seq = 0; seq < lines; ++seq) {
            // The host's line waits in the stream's buffer; the library's follows it.
            std::printf("host %ld\n", seq);
            const std::string msg = kt::stress_message(0, seq, 20000 + seq);
            positive += _kestav("a.c", 1, "net", nullptr, KESTAV_LEVEL_INFO, "%s", msg.c_str()) > 0;
        }
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        std::fflush(stdout);
        close(1);
        int status = 0;
        KT_REQUIRE(waitpid(reader, &status, 0) == reader && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0);
        KT_REQUIRE(g_alarms > 100);

        std::fprintf(stderr, "%ld positive\n", positive);
        const std::string text = kt::read_file(received);
        std::vector<std::string_view> got;
        KT_REQUIRE(kt::split_lines(text, got));
        KT_REQUIRE(got.size() == 2 * static_cast<std::size_t>(lines));
        for (long seq = 0; seq < lines; ++seq) {
            KT_REQUIRE(got[2 * seq] == "host " + std::to_string(seq));
            kt::parsed_line parsed;
            KT_REQUIRE(kt::parse_log_line(got[2 * seq + 1], parsed));
            KT_REQUIRE(kt::check_stress_message(parsed.message, 0) == seq);
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", std::to_string(lines) + " positive\n"));
}

// A stream whose reader has stopped (a stalled pager or collector): the
// thread waiting in the line's write holds none of the host's signals, so
// SIGTERM ends the program and the host's own alarm() watchdog fires, as
// they do for a plain fprintf to the same pipe.
struct stalled_case {
    const char *name;
    int fd;      // the stream's descriptor, a pipe nobody reads
    bool alarm;  // the host's SIGALRM handler ends it, else a SIGTERM sent to it
};
void PrintTo(const stalled_case &c, std::ostream *os) { *os << c.name; }

const stalled_case stalled_cases[] = {
    {"stdout_sigterm", 1, false},
    {"stdout_alarm", 1, true},
    {"stderr_sigterm", 2, false},
    {"stderr_alarm", 2, true},
};

class StalledStream : public ::testing::TestWithParam<stalled_case> {};

// Whether the process is blocked in a write (write or writev).
bool blocked_in_write(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return f >> number && (number == SYS_write || number == SYS_writev);
}

TEST_P(StalledStream, LeavesTheHostsSignalsFree) {
    const stalled_case &c = GetParam();
    kt::write_config(std::string("net=outputto=") + (c.fd == 1 ? "/dev/stdout" : "/dev/stderr") +
                     "\n");
    const auto r = kt::run_child([&] {
        int p[2];
        KT_REQUIRE(pipe(p) == 0);
        const pid_t host = fork();
        if (host == 0) {
            close(p[0]);
            if (dup2(p[1], c.fd) != c.fd) _exit(1);
            struct sigaction sa {};
            // The system call itself: ThreadSanitizer's _exit flushes stdout
            // first, which the stalled pipe would hold up.
            sa.sa_handler = [](int) { syscall(SYS_exit_group, 42); };
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, nullptr);
            if (kestav_init() != 0) _exit(1);
            if (c.alarm) alarm(1);
            const std::string msg = kt::stress_message(0, 0, 1000);
            for (;;) _kestav("a.c", 1, "net", nullptr, KESTAV_LEVEL_ERROR, "%s", msg.c_str());
        }
        close(p[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!blocked_in_write(host) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        KT_REQUIRE(blocked_in_write(host));
        if (!c.alarm) kill(host, SIGTERM);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(host, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done != host) {
            kill(host, SIGKILL);
            waitpid(host, &status, 0);
        }
        close(p[0]);
        KT_REQUIRE(done == host);
        KT_REQUIRE(c.alarm ? WIFEXITED(status) && WEXITSTATUS(status) == 42
                           : WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", "")) << "signal " << r.signal;
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledStream, ::testing::ValuesIn(stalled_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
