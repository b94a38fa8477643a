// The system logger destination under threads, reload storms and fork: every
// line a call reports as sent arrives once and whole, at a socket that the
// configuration deciding that call names.
#include "datagram_receiver.h"
#include "harness.h"
#include "log_lines.h"
#include "storm_lines.h"
#include "syslog_record.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int writers = 8;
// Must stay below 1,000,000, the step line_of puts between writers, or two writers' line numbers
// would overlap.
constexpr int per_writer = 3000;

using kt::is_debug;
using kt::length_of;
using kt::line_of;

// The body of one record: the writer and sequence number from the line
// number, the message intact. -1 for anything else.
long check_record(const std::string &record, int &writer, std::string_view &level) {
    // The pid test works because the records are checked in the same process whose threads logged
    // them. On -1 writer and level may be unset, so callers test the result first.
    kt::syslog_record r;
    kt::parsed_line l;
    if (!kt::parse_syslog_record(record, r) || r.pid != getpid()) return -1;
    // The body is a log line without its stamp.
    const std::string line = "[00/00/0000 00:00:00] " + std::string(r.body);
    if (!kt::parse_log_line(line, l) || l.file != "storm.c" || l.module != "storm" ||
        l.submodule != "tick" || l.line < 0 || l.line / 1000000 >= writers) {
        return -1;
    }
    writer = static_cast<int>(l.line / 1000000);
    const long seq = kt::check_stress_message(l.message, writer);
    level = r.priority == (LOG_USER | LOG_DEBUG)  ? "DEBUG"
            : r.priority == (LOG_USER | LOG_INFO) ? "INFO"
                                                  : "?";
    // The sequence number is carried twice, in the message and in the line number. Requiring both
    // to agree catches a record that mixes two calls.
    return seq >= 0 && l.line == line_of(writer, static_cast<int>(seq)) ? seq : -1;
}

TEST(SystemLoggerThreads, EightThreadsInAReloadStormLoseNothing) {
    const kt::temp_dir dir;
    const std::string a = dir.file("a.sock"), b = dir.file("b.sock");
    const std::string conf_a = "storm=outputto=" + a + ":level=INFO:modules=tick\n";
    const std::string conf_b = "other=level=CRIT\nstorm=level=DEBUG:outputto=" + b + "\n";
    kt::write_config(conf_a);
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver ra(a, kt::datagram_receiver::draining);
        kt::datagram_receiver rb(b, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<int> unsent{0}, running{writers};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                for (int seq = 0; seq < per_writer; ++seq) {
                    const std::string msg = kt::stress_message(w, seq, length_of(seq));
                    const std::uint32_t level = is_debug(seq) ? KESTAV_LEVEL_DEBUG
                                                              : KESTAV_LEVEL_INFO;
                    if (_kestav("storm.c", static_cast<std::int32_t>(line_of(w, seq)), "storm",
                                "tick", level, "%s", msg.c_str()) <= 0 &&
                        level == KESTAV_LEVEL_INFO) {
                        ++unsent;
                    }
                }
                --running;
            });
        }
        int signals = 0, swaps = 0;
        const timespec pause{0, 50 * 1000};
        while (running.load() > 0) {
            kill(getpid(), SIGUSR2);
            if (++signals % 8 == 0)
                kt::swap_config(dir.file("next.conf"), ++swaps % 2 ? conf_b : conf_a);
            nanosleep(&pause, nullptr);
        }
        for (std::thread &t : threads) t.join();
        KT_REQUIRE(unsent == 0);
        KT_REQUIRE(signals >= 200);

        // Each INFO line once, in a or in b; DEBUG lines only in b; in order per writer.
        std::vector<char> where(static_cast<std::size_t>(writers) * per_writer, 0);
        int malformed = 0, debug_in_a = 0;
        for (auto [receiver, tag] : {std::pair{&ra, 'a'}, std::pair{&rb, 'b'}}) {
            std::vector<long> previous(writers, -1);
            // Once the receiver has read every record sent so far.
            for (const std::string &record : receiver->all_sent()) {
                int w = 0;
                std::string_view level;
                const long seq = check_record(record, w, level);
                const std::size_t slot = static_cast<std::size_t>(w) * per_writer +
                                         static_cast<std::size_t>(seq);
                if (seq < 0 || seq >= per_writer || seq <= previous[w] || where[slot] != 0 ||
                    level != (is_debug(static_cast<int>(seq)) ? "DEBUG" : "INFO")) {
                    if (++malformed <= 3) std::fprintf(stderr, "bad: %.200s\n", record.c_str());
                    continue;
                }
                debug_in_a += tag == 'a' && level == "DEBUG";
                where[slot] = tag;
                previous[w] = seq;
            }
        }
        long lost = 0;
        for (std::size_t slot = 0; slot < where.size(); ++slot)
            lost += where[slot] == 0 && !is_debug(static_cast<int>(slot % per_writer));
        KT_REQUIRE(malformed == 0 && debug_in_a == 0 && lost == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// Eight threads log through a pause of the logger: the lines that wait in
// the backlog while it reads nothing arrive once, whole and in order per
// thread, and no call reports a line lost.
TEST(SystemLoggerThreads, EightThreadsThroughAPauseLoseNothing) {
    const kt::temp_dir dir;
    const std::string path = dir.file("pause.sock");
    kt::write_config("p=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        constexpr int lines = 1500;
        std::atomic<int> lost{0}, started{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                ++started;
                const timespec pause{0, 200 * 1000};
                for (int seq = 0; seq < lines; ++seq) {
                    if (_kestav("p.c", w, "p", nullptr, KESTAV_LEVEL_INFO, "%d %d", w, seq) < 0)
                        ++lost;
                    nanosleep(&pause, nullptr);
                }
            });
        }
        while (started < writers) std::this_thread::yield();
        const timespec pause{0, 300 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        logger.pause();
        nanosleep(&pause, nullptr);
        logger.resume();
        for (std::thread &t : threads) t.join();
        KT_REQUIRE(lost == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        const std::vector<std::string> got = logger.records(writers * lines);
        KT_REQUIRE(got.size() == static_cast<std::size_t>(writers * lines));
        std::vector<int> next(writers, 0);
        for (const std::string &record : got) {
            kt::syslog_record rec;
            int w = -1, seq = -1;
            KT_REQUIRE(kt::parse_syslog_record(record, rec) && rec.pid == getpid());
            KT_REQUIRE(std::sscanf(std::string(rec.body).c_str(), "INFO:(p.c,%*d) p: %d %d", &w,
                                   &seq) == 2);
            KT_REQUIRE(w >= 0 && w < writers && seq == next[w]);
            ++next[w];
        }
        KT_REQUIRE(logger.quiet());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// Children forked while four threads log: each child's line arrives with the
// child's pid, and no forked child hangs on anything the library holds. The
// threads leave the receiver time to keep up, so that no line waits for room
// in its queue beyond the bound.
TEST(SystemLoggerThreads, ForkWhileLogging) {
    const kt::temp_dir dir;
    const std::string path = dir.file("fork.sock");
    kt::write_config("f=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<bool> running{true};
        std::atomic<long> sent{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
            threads.emplace_back([&, w] {
                const timespec pause{0, 20 * 1000};
                for (long seq = 0; running; ++seq) {
                    if (_kestav("f.c", w, "f", nullptr, KESTAV_LEVEL_INFO, "thread %ld", seq) > 0)
                        ++sent;
                    nanosleep(&pause, nullptr);
                }
            });
        }
        constexpr int rounds = 50;
        std::vector<pid_t> children;
        for (int round = 0; round < rounds; ++round) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(5);  // a child stuck on an inherited lock ends all the same
                // _exit leaves without running the destructors of the copied thread objects or
                // flushing stdio buffers inherited from the parent.
                _exit(_kestav("c.c", round, "f", nullptr, KESTAV_LEVEL_ERROR, "forked") > 0 ? 0
                                                                                            : 1);
            }
            int status = 0;
            // Waiting before the next fork puts the children's lines in fork order, which the
            // final comparison relies on. A child ended by the alarm fails WIFEXITED.
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "child status %d\n", status);
                return 1;
            }
            children.push_back(pid);
        }
        running = false;
        for (std::thread &t : threads) t.join();
        // sent is final only after the joins. The exact size check that follows fails on a surplus
        // record as well as on a missing one.
        const std::vector<std::string> got = logger.records(sent + rounds);
        KT_REQUIRE(got.size() == static_cast<std::size_t>(sent + rounds));
        std::vector<pid_t> from_children;
        for (const std::string &record : got) {
            kt::syslog_record rec;
            KT_REQUIRE(kt::parse_syslog_record(record, rec));
            // A child's body reads like "ERROR:(c.c,7) f: forked"; a thread's ends in its number,
            // so it takes the other branch and must bear this process's pid.
            if (rec.body.ends_with(") f: forked"))
                from_children.push_back(static_cast<pid_t>(rec.pid));
            else KT_REQUIRE(rec.pid == getpid() && rec.body.starts_with("INFO:(f.c,"));
        }
        // Equality of the lists demands one line per child, in fork order.
        KT_REQUIRE(from_children == children);
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// A host thread that holds stdout's lock while its call makes the process's
// socket, as fork starts in another thread: fork flushes the streams before it
// takes the sockets' lock, so the call goes through and fork follows.
TEST(SystemLoggerThreads, ForkWhileAHostThreadHoldsStdoutAndMakesTheSocket) {
    const kt::temp_dir dir;
    const std::string path = dir.file("locked.sock");
    kt::write_config("f=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        alarm(10);  // a deadlock ends the scenario, and fails it
        std::atomic<bool> locked{false};
        std::atomic<int> result{0};
        std::thread host([&] {
            flockfile(stdout);
            locked = true;
            // Long enough for the fork below to be in its prepare handlers.
            const timespec pause{0, 200 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            result = _kestav("f.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "first line");
            funlockfile(stdout);
        });
        while (!locked) std::this_thread::yield();
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        host.join();
        KT_REQUIRE(pid > 0 && kt::child_exits_0(pid, 5));
        KT_REQUIRE(result > 0);
        KT_REQUIRE(logger.records(1).size() == 1);
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", "")) << "signal " << r.signal;
}

}  // namespace
