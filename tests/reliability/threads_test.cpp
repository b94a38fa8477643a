// Threads meeting the library's lifecycle: the final release while other
// threads log, and fork while other threads log and reload.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int writers = 8;

// Each writer's results, so that what the file holds can be held against them.
struct results {
    std::vector<std::int32_t> of[writers];
};

TEST(Threads, FinalReleaseWhileOthersLog) {
    const kt::temp_dir dir;
    const std::string log = dir.file("t.log");
    kt::write_config("t=outputto=" + log + "\n");
    constexpr int per = 20000;
    const kt::child_result r = kt::run_child([&] {
        if (kestav_init() != 0) return 2;
        results res;
        std::atomic<int> written{0};
        std::atomic<bool> released{false};
        std::atomic<int> after_release_written{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                res.of[w].reserve(per);
                for (int seq = 0; seq < per; ++seq) {
                    const bool late = released.load();
                    const std::string msg = kt::stress_message(w, seq, 30 + seq % 40);
                    const std::int32_t n = _kestav("t.c", w * 1000000 + seq, "t", nullptr,
                                                   KESTAV_LEVEL_INFO, "%s", msg.c_str());
                    res.of[w].push_back(n);
                    if (n > 0) ++written;
                    // A call that began after the release returned writes nothing.
                    if (late && n != 0) ++after_release_written;
                }
            });
        }
        while (written.load() < writers * per / 2) std::this_thread::yield();
        kestav_uninit();
        released = true;
        for (std::thread &t : threads) t.join();

        // Present in the file exactly when the call said it wrote it.
        std::vector<std::string_view> lines;
        const std::string text = kt::read_file(log);
        KT_REQUIRE(kt::split_lines(text, lines));
        std::vector<std::vector<int>> seen(writers, std::vector<int>(per, 0));
        for (std::string_view line : lines) {
            kt::parsed_line l;
            KT_REQUIRE(kt::parse_log_line(line, l));
            const int w = static_cast<int>(l.line / 1000000);
            KT_REQUIRE(w >= 0 && w < writers);
            const long seq = kt::check_stress_message(l.message, w);
            KT_REQUIRE(seq >= 0 && seq < per && l.line == w * 1000000 + seq);
            ++seen[w][seq];
        }
        int mismatches = 0, unwritten = 0;
        for (int w = 0; w < writers; ++w) {
            for (int seq = 0; seq < per; ++seq) {
                mismatches += seen[w][seq] != (res.of[w][seq] > 0 ? 1 : 0);
                unwritten += res.of[w][seq] == 0;
            }
        }
        KT_REQUIRE(mismatches == 0);
        KT_REQUIRE(after_release_written == 0);
        KT_REQUIRE(unwritten > 0);  // the release did stop the logging
        return kt::leak_check();
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// A child forked at any moment, even while another thread reloads, can log:
// no lock of the library stays held in it.
TEST(Threads, ForkedChildLogsWhileOthersLogAndReload) {
    const kt::temp_dir dir;
    const std::string log = dir.file("f.log");
    kt::write_config("f=outputto=" + log + "\nchild=outputto=/dev/stdout\n");
    const kt::child_result r = kt::run_child([&] {
        if (kestav_init() != 0) return 2;
        std::atomic<bool> running{true};
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
            threads.emplace_back([&, w] {
                for (long seq = 0; running; ++seq) {
                    _kestav("f.c", w, "f", nullptr, KESTAV_LEVEL_INFO, "line %ld", seq);
                }
            });
        }
        // Reload requests all the time: some forks land in the middle of a load.
        threads.emplace_back([&] {
            const timespec pause{0, 50 * 1000};
            while (running) {
                kill(getpid(), SIGUSR2);
                nanosleep(&pause, nullptr);
            }
        });
        int failures = 0;
        for (int round = 0; round < 100 && failures == 0; ++round) {
            const pid_t pid = fork();
            if (pid == 0) {
                const std::int32_t n = _kestav("c.c", round, "child", nullptr, KESTAV_LEVEL_INFO,
                                               "forked %d", round);
                std::fflush(stdout);
                _exit(n > 0 ? 0 : 1);
            }
            // A second is plenty; a child stuck on an inherited lock never ends.
            failures += !kt::child_exits_0(pid, 1);
        }
        running = false;
        for (std::thread &t : threads) t.join();
        kestav_uninit();
        return failures;
    });
    EXPECT_EQ(r.exit_code, 0) << "children that did not log and exit within a second: "
                              << r.exit_code;
    EXPECT_EQ(r.err, "");
    // Every child wrote its line to the standard output it shares with the test's child.
    int forked = 0;
    for (std::size_t at = 0; (at = r.out.find(") child: forked ", at)) != std::string::npos; ++at)
        ++forked;
    EXPECT_EQ(forked, 100) << r.out.substr(0, 500);
}

}  // namespace
