// Standard output a slow pipe, and the host's SIGALRM handler installed
// without SA_RESTART firing every millisecond: every line that a call reports
// written arrives whole, once, in its place among the host's own output.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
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
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        KT_REQUIRE(setitimer(ITIMER_REAL, &every_ms, nullptr) == 0);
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

}  // namespace
