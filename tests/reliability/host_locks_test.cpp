// The library among the host's own locks: fork handlers the host registered
// before kestav_init, a thread holding the standard error stream's lock, and
// fork while lines wait in the standard streams' buffers.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <stdio_ext.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A hang is a failed test, not a stuck build.
constexpr unsigned alarm_seconds = 30;

pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;

// The host registers its fork handlers before it initialises the library.
// Its prepare handler takes a lock that another thread holds while it calls
// the library, so the library's prepare handler must run after the host's.
// Another thread holds stdout's lock while its call decides, and a third
// flushes every stream, which waits for that lock: fork must not wait for
// the deciding call.
TEST(HostLocks, ForkWithTheHostsPrepareHandlerTakingItsLock) {
    const kt::temp_dir dir;
    const std::string log = dir.file("f.log");
    kt::write_config("f=outputto=" + log + ":level=INFO\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(pthread_atfork([] { pthread_mutex_lock(&host_lock); },
                                  [] { pthread_mutex_unlock(&host_lock); },
                                  [] { pthread_mutex_unlock(&host_lock); }) == 0);
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<bool> running{true};
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            while (running) {
                pthread_mutex_lock(&host_lock);
                kestav_init();
                _kestav("f.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "under the host's lock");
                kestav_uninit();
                pthread_mutex_unlock(&host_lock);
                std::this_thread::yield();  // so that fork gets the lock without a long wait
            }
        });
        // A filtered message for a file: decided under the table's lock.
        threads.emplace_back([&] {
            while (running) {
                flockfile(stdout);
                _kestav("f.c", 2, "f", nullptr, KESTAV_LEVEL_DEBUG, "under stdout's lock");
                funlockfile(stdout);
                std::this_thread::yield();
            }
        });
        threads.emplace_back([&] {
            while (running) std::fflush(nullptr);
        });
        int failures = 0;
        for (int round = 0; round < 50; ++round) {
            const pid_t pid = fork();
            if (pid == 0) _exit(0);
            failures += !kt::child_exits_0(pid, 5);
        }
        running = false;
        threads.clear();
        kestav_uninit();
        return failures;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err;
}

// A child handler the host registered before kestav_init may log: the
// library's child handler has already run.
TEST(HostLocks, HostsChildHandlerLogs) {
    kt::write_config("k=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(pthread_atfork(nullptr, nullptr, [] {
                       _kestav("k.c", 1, "k", nullptr, KESTAV_LEVEL_INFO, "child handler");
                   }) == 0);
        KT_REQUIRE(kestav_init() == 0);
        int failures = 0;
        for (int round = 0; round < 5; ++round) {
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) _exit(std::fflush(stdout) == 0 ? 0 : 1);
            failures += !kt::child_exits_0(pid, 5);
        }
        kestav_uninit();
        return failures;
    });
    std::string want;
    for (int round = 0; round < 5; ++round) {
        want += kt::log_line("INFO", "k.c", 1, "k", nullptr, "child handler");
    }
    EXPECT_TRUE(kt::exited_0_with(r, want, "")) << "signal " << r.signal;
}

// The thread's kernel id and whether it sleeps on a lock (futex).
std::atomic<pid_t> blocked_tid{0};

bool sleeps_on_a_lock(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return f >> number && number == SYS_futex;
}

// One thread holds stderr's lock (flockfile) and calls the library while
// another thread is writing a diagnostic: the diagnostic must not be written
// while the library's lock is held.
struct stderr_case {
    const char *name;
    bool reload;             // the diagnostic comes from a reload, else from kestav_init
    void (*holder_calls)();  // what the thread that holds stderr calls
    const char *diagnostic;
};
void PrintTo(const stderr_case &c, std::ostream *os) { *os << c.name; }

void log_one() { _kestav("h.c", 1, "q", nullptr, KESTAV_LEVEL_INFO, "held"); }
void init_and_release() {
    kestav_init();
    kestav_uninit();
}
void release() { kestav_uninit(); }

const stderr_case stderr_cases[] = {
    {"reload_then_logging_call", true, log_one, "\nunexpected setting: bogus, ignoring!"},
    {"reload_then_nested_init", true, init_and_release, "\nunexpected setting: bogus, ignoring!"},
    {"refused_init_then_release", false, release, "\nkestav_init*** SIGUSR2 is already used"},
};

class HeldStderr : public ::testing::TestWithParam<stderr_case> {};

TEST_P(HeldStderr, DiagnosticWaitsOutsideTheLibrarysLocks) {
    const stderr_case &c = GetParam();
    kt::write_config("q=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        if (c.reload) {
            KT_REQUIRE(kestav_init() == 0);
            kt::write_config("x=bogus=1\nq=level=CRIT\n");
            raise(SIGUSR2);
        } else {
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            KT_REQUIRE(sigaction(SIGUSR2, &sa, nullptr) == 0);
        }
        flockfile(stderr);
        std::jthread writer([&] {
            blocked_tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (c.reload) {
                _kestav("h.c", 2, "q", nullptr, KESTAV_LEVEL_INFO, "loads");
            } else {
                kestav_init();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (blocked_tid == 0 || !sleeps_on_a_lock(blocked_tid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                funlockfile(stderr);
                return 3;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        c.holder_calls();
        funlockfile(stderr);
        writer.join();
        if (c.reload) kestav_uninit();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal;
    EXPECT_EQ(r.err, c.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldStderr, ::testing::ValuesIn(stderr_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A call made while its thread holds stdout's lock, as another thread flushes
// every stream: fflush(NULL) holds the C library's list of streams while it
// waits for stdout's lock, so the call must neither open nor close a stream.
// In a fresh process (the probe), for the first stamp, whose conversion reads
// the time zone, and for a reload.
struct stream_list_case {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const stream_list_case &c, std::ostream *os) { *os << c.name; }

const stream_list_case stream_list_cases[] = {
    {"first_stamp_of_a_process", {"first-stamp"}},
    {"reload", {"reload", "p=outputto=/dev/stdout\n"}},
};

class StreamList : public ::testing::TestWithParam<stream_list_case> {};

TEST_P(StreamList, CallUnderStdoutsLockWhileAThreadFlushesAll) {
    const stream_list_case &c = GetParam();
    // Before the reload, the line is dropped.
    kt::write_config(c.args.size() > 1 ? "p=outputto=/dev/stdout:level=CRIT\n"
                                       : "p=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        alarm(10);  // kept across exec: a deadlock ends the probe
        std::vector<char *> argv{const_cast<char *>(KESTAV_STREAM_LIST_PROBE)};
        for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return 127;
    });
    EXPECT_TRUE(kt::exited_0_with(
        r, kt::log_line("INFO", "probe.c", 1, "p", nullptr, "under stdout's lock"), ""))
        << "signal " << r.signal;
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamList, ::testing::ValuesIn(stream_list_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// fork leaves the host's streams as they are, as it does without the
// library: stdout a pipe that nobody reads, full, with the host's 51 bytes in
// its buffer, blocking or not, or a thread holding stdout's lock until the
// fork has returned. The fork returns at once, and parent and child both
// still hold the 51 bytes, with no error on the stream. In a program that
// only links the library, and in one that initialised it.
struct stalled_case {
    const char *name;
    bool initialised;
    bool nonblocking;  // the pipe, else a thread holds stdout's lock
    bool lock_held;
};
void PrintTo(const stalled_case &c, std::ostream *os) { *os << c.name; }

const stalled_case stalled_cases[] = {
    {"full_pipe", false, false, false},           {"full_nonblocking_pipe", false, true, false},
    {"full_pipe_after_init", true, false, false}, {"lock_held", false, false, true},
    {"lock_held_after_init", true, false, true},
};

class StalledStdout : public ::testing::TestWithParam<stalled_case> {};

TEST_P(StalledStdout, ForkNeitherWaitsNorDrops) {
    const stalled_case &c = GetParam();
    kt::write_config("o=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        if (c.initialised) KT_REQUIRE(kestav_init() == 0);
        int pipe_fds[2];
        KT_REQUIRE(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) == 0);
        KT_REQUIRE(dup2(pipe_fds[1], STDOUT_FILENO) == STDOUT_FILENO);
        static const char fill[4096] = {};
        while (write(STDOUT_FILENO, fill, sizeof fill) > 0) {
        }
        if (!c.nonblocking) KT_REQUIRE(fcntl(STDOUT_FILENO, F_SETFL, 0) == 0);
        static char buffer[BUFSIZ];
        KT_REQUIRE(setvbuf(stdout, buffer, _IOFBF, sizeof buffer) == 0);
        const std::string text(51, 'h');
        KT_REQUIRE(std::fputs(text.c_str(), stdout) >= 0);
        std::atomic<bool> locked{false}, forked{false};
        std::thread holder;
        if (c.lock_held) {
            holder = std::thread([&] {
                flockfile(stdout);
                locked = true;
                while (!forked) std::this_thread::yield();
                funlockfile(stdout);
            });
            while (!locked) std::this_thread::yield();
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const bool kept = __fpending(stdout) == 51 && !ferror(stdout);
            __fpurge(stdout);  // ThreadSanitizer's _exit flushes the streams
            _exit(kept ? 0 : 1);
        }
        forked = true;
        if (holder.joinable()) holder.join();
        KT_REQUIRE(pid > 0 && kt::child_exits_0(pid, 5));
        KT_REQUIRE(__fpending(stdout) == 51 && !ferror(stdout));
        __fpurge(stdout);  // nobody reads the pipe
        if (c.initialised) kestav_uninit();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledStdout, ::testing::ValuesIn(stalled_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Lines that threads add to stdout's buffer while the program forks: the
// child inherits the buffer as it stands, as it inherits the program's own
// output, so a child that flushes its streams and ends (as exit does) writes
// again the lines it inherited, but never part of one, and no line is lost.
TEST(ForkAndStreams, ChildrenThatExitWriteNoPartOfALine) {
    kt::write_config("o=outputto=/dev/stdout\n");
    constexpr int writers = 4;
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<bool> running{true};
        std::vector<long> written(writers, 0);
        {
            std::vector<std::jthread> threads;
            for (int w = 0; w < writers; ++w) {
                threads.emplace_back([&, w] {
                    for (long seq = 0; running; ++seq) {
                        const std::string msg = kt::stress_message(w, seq, 20 + seq % 60);
                        if (_kestav("o.c", w, "o", nullptr, KESTAV_LEVEL_INFO, "%s", msg.c_str()) <=
                            0) {
                            std::abort();
                        }
                        written[w] = seq + 1;
                    }
                });
            }
            int failures = 0;
            for (int round = 0; round < 100; ++round) {
                const pid_t pid = fork();
                // What exit does to the streams, without the sanitizers' own exit work.
                if (pid == 0) {
                    std::fflush(nullptr);
                    _exit(0);
                }
                failures += !kt::child_exits_0(pid, 5);
            }
            running = false;
            KT_REQUIRE(failures == 0);
        }
        std::fflush(stdout);
        // What each writer wrote, for the parent of this process to count.
        for (int w = 0; w < writers; ++w) std::fprintf(stderr, "%ld\n", written[w]);
        kestav_uninit();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err.substr(0, 500);
    std::vector<long> written;
    for (std::size_t at = 0; at < r.err.size();) {
        const std::size_t nl = r.err.find('\n', at);
        written.push_back(std::stol(r.err.substr(at, nl - at)));
        at = nl + 1;
    }
    ASSERT_EQ(written.size(), static_cast<std::size_t>(writers)) << r.err;
    std::vector<std::string_view> lines;
    ASSERT_TRUE(kt::split_lines(r.out, lines)) << "the output ends inside a line";
    std::vector<std::vector<int>> seen(writers);
    for (int w = 0; w < writers; ++w) seen[w].assign(static_cast<std::size_t>(written[w]), 0);
    int torn = 0;
    for (const std::string_view line : lines) {
        kt::parsed_line l;
        if (!kt::parse_log_line(line, l) || l.line < 0 || l.line >= writers) {
            ++torn;
            continue;
        }
        const long seq = kt::check_stress_message(l.message, static_cast<int>(l.line));
        if (seq < 0 || seq >= written[l.line]) {
            ++torn;
            continue;
        }
        ++seen[l.line][seq];
    }
    int missing = 0;
    for (int w = 0; w < writers; ++w) missing += std::count(seen[w].begin(), seen[w].end(), 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing, 0);
}

// Children that log while the parent's threads keep writing lines to
// stdout (a file, fully buffered), some longer than the room left in the
// buffer and some longer than the buffer: a child's line lands between two
// of the parent's lines, never inside one, as a buffer boundary always falls
// at a line's end.
TEST(ForkAndStreams, ChildrensLinesFallBetweenTheParentsLines) {
    kt::write_config("o=outputto=/dev/stdout\n");
    constexpr int writers = 4;
    constexpr int children = 100;
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<bool> running{true};
        {
            std::vector<std::jthread> threads;
            for (int w = 0; w < writers; ++w) {
                threads.emplace_back([&, w] {
                    for (long seq = 0; running; ++seq) {
                        const std::size_t len = seq % 7 == 0 ? 4000 + seq % 5000 : 20 + seq % 1500;
                        const std::string msg = kt::stress_message(w, seq, len);
                        if (_kestav("o.c", w, "o", nullptr, KESTAV_LEVEL_INFO, "%s", msg.c_str()) <=
                            0) {
                            std::abort();
                        }
                    }
                });
            }
            int failures = 0;
            for (int round = 0; round < children; ++round) {
                const pid_t pid = fork();
                if (pid == 0) {
                    const std::string msg = kt::stress_message(writers, round, 30);
                    const bool logged = _kestav("c.c", writers, "o", nullptr, KESTAV_LEVEL_INFO,
                                                "%s", msg.c_str()) > 0;
                    std::fflush(nullptr);
                    _exit(logged ? 0 : 1);
                }
                failures += !kt::child_exits_0(pid, 5);
            }
            running = false;
            KT_REQUIRE(failures == 0);
        }
        kestav_uninit();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err.substr(0, 500);
    std::vector<std::string_view> lines;
    ASSERT_TRUE(kt::split_lines(r.out, lines)) << "the output ends inside a line";
    int torn = 0;
    std::vector<int> child_lines(children, 0);
    for (const std::string_view line : lines) {
        kt::parsed_line l;
        const long seq = kt::parse_log_line(line, l) && l.line >= 0 && l.line <= writers
                             ? kt::check_stress_message(l.message, static_cast<int>(l.line))
                             : -1;
        if (seq < 0) {
            ++torn;
        } else if (l.line == writers && seq < children) {
            ++child_lines[static_cast<std::size_t>(seq)];
        }
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(std::count(child_lines.begin(), child_lines.end(), 1), children);
}

// The parent that forks and ends with _exit (as a daemon's first process
// does) leaves its buffered line to no one: it is written once all the same.
TEST(ForkAndStreams, LineBeforeForkOfAParentThatEndsWithExit) {
    kt::write_config("o=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("o.c", 1, "o", nullptr, KESTAV_LEVEL_INFO, "before fork") > 0);
        const pid_t pid = fork();
        if (pid == 0) {
            KT_REQUIRE(_kestav("o.c", 2, "o", nullptr, KESTAV_LEVEL_INFO, "in the child") > 0);
            std::fflush(nullptr);
            _exit(0);
        }
        const bool ok = kt::child_exits_0(pid, 5);
        // The child inherited the line; this process ends without writing
        // it (ThreadSanitizer's _exit would flush the streams).
        __fpurge(stdout);
        _exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "o.c", 1, "o", nullptr, "before fork") +
                                      kt::log_line("INFO", "o.c", 2, "o", nullptr, "in the child"),
                                  ""));
}

}  // namespace
