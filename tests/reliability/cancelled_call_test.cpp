// A thread cancelled (deferred) while it logs to each kind of destination,
// or while it initialises or releases the library: the call finishes its
// line and then acts on the request, leaving nothing behind: no standard
// stream's lock, no count, descriptor or memory of the library's. Fork,
// reload, release and leak checks find everything free afterwards.
#include "datagram_receiver.h"
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class kind { out, err, file, system_logger };

struct cancel_case {
    const char *name;
    kind to;
    int count_change;  // what the cancelled thread's call does to the init count
    void (*call)();
};
void PrintTo(const cancel_case &c, std::ostream *os) { *os << c.name; }

// Longer than a standard stream's buffer and than the writer's stack buffer.
const std::string long_message = kt::stress_message(0, 0, 6000);

void log_long() { _kestav("a.c", 2, "c", nullptr, KESTAV_LEVEL_INFO, "%s", long_message.c_str()); }
void release() { kestav_uninit(); }
void init() { kestav_init(); }

const cancel_case cancel_cases[] = {
    {"stdout_line", kind::out, 0, log_long},
    {"stderr_line", kind::err, 0, log_long},
    {"file_line", kind::file, 0, log_long},
    {"system_logger_line", kind::system_logger, 0, log_long},
    {"final_release_with_a_system_logger", kind::system_logger, -1, release},
    {"nested_init", kind::file, 1, init},
};

std::atomic<bool> g_ready, g_cancelled;

// The thread takes the request while cancellation is off, then allows it
// (deferred): the first cancellation point it reaches acts.
void *cancelled_thread(void *arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    g_ready = true;
    while (!g_cancelled) sched_yield();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    static_cast<const cancel_case *>(arg)->call();
    pthread_testcancel();
    return nullptr;
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The messages of the lines or records in text, in order.
std::vector<std::string> messages_in(const std::string &text) {
    std::vector<std::string> got;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        const std::size_t pos = line.find(") ");
        const std::size_t colon = pos == std::string::npos ? pos : line.find(": ", pos);
        got.push_back(colon == std::string::npos ? "(torn) " + line : line.substr(colon + 2));
        at = nl + 1;
    }
    return got;
}

class CancelledCall : public ::testing::TestWithParam<cancel_case> {};

TEST_P(CancelledCall, LeavesNothingBehind) {
    const cancel_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string path = c.to == kind::out    ? "/dev/stdout"
                             : c.to == kind::err  ? "/dev/stderr"
                             : c.to == kind::file ? dir.file("c.log")
                                                  : dir.file("log.sock");
    kt::write_config("c=outputto=" + path + "\n");
    const auto r = kt::run_child([&] {
        alarm(20);
        kt::datagram_receiver *logger = nullptr;
        if (c.to == kind::system_logger) {
            logger = new kt::datagram_receiver(path, kt::datagram_receiver::draining);
        }
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "c", nullptr, KESTAV_LEVEL_INFO, "before") > 0);
        const int descriptors = open_descriptors();
        pthread_t thread;
        KT_REQUIRE(
            pthread_create(&thread, nullptr, cancelled_thread, const_cast<cancel_case *>(&c)) == 0);
        while (!g_ready) sched_yield();
        KT_REQUIRE(pthread_cancel(thread) == 0);
        g_cancelled = true;
        void *result = nullptr;
        KT_REQUIRE(pthread_join(thread, &result) == 0);
        KT_REQUIRE(result == PTHREAD_CANCELED);
        KT_REQUIRE(open_descriptors() <= descriptors);  // a final release closes the socket
        // The host's streams are free: their locks, and fork's flush of them.
        for (FILE *stream : {stdout, stderr}) {
            KT_REQUIRE(ftrylockfile(stream) == 0);
            funlockfile(stream);
        }
        if (c.count_change < 0) KT_REQUIRE(kestav_init() == 0);
        if (c.count_change > 0) kestav_uninit();
        const pid_t pid = fork();
        if (pid == 0) {
            const bool logged = _kestav("a.c", 3, "c", nullptr, KESTAV_LEVEL_INFO, "child") > 0;
            std::fflush(nullptr);
            _exit(logged ? 0 : 1);
        }
        KT_REQUIRE(kt::child_exits_0(pid, 5));
        // A reload is served: the new row is there.
        kt::write_config("c=outputto=" + path + "\nd=outputto=" + path + "\n");
        raise(SIGUSR2);
        KT_REQUIRE(_kestav("a.c", 4, "d", nullptr, KESTAV_LEVEL_INFO, "after") > 0);
        kestav_uninit();
        std::fflush(nullptr);
        std::string text;
        if (logger != nullptr) {
            for (const std::string &record : logger->records(c.count_change == 0 ? 4 : 3)) {
                text += record + "\n";
            }
            delete logger;
        } else {
            text = kt::read_file(c.to == kind::out   ? "/proc/self/fd/1"
                                 : c.to == kind::err ? "/proc/self/fd/2"
                                                     : path);
        }
        std::vector<std::string> want = {"before", "child", "after"};
        if (c.call == log_long) want.insert(want.begin() + 1, long_message);
        KT_REQUIRE(messages_in(text) == want);
        KT_REQUIRE(kt::leak_check() == 0);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n"
                              << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledCall, ::testing::ValuesIn(cancel_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Threads of the asynchronous cancellation type, cancelled at any instruction
// while they log: to a file (decided under the table's lock, opened for each
// line), below a file's threshold (decided under the lock, dropped), or to
// stdout. Afterwards no descriptor more, stdout's lock free, and a reload and
// the final release end (a 20 s alarm), the reload's table in use.
struct async_case {
    const char *name;
    const char *conf;  // "%s": the file
};
void PrintTo(const async_case &c, std::ostream *os) { *os << c.name; }

const async_case async_cases[] = {
    {"file_line", "c=outputto=%s\n"},
    {"dropped_file_line", "c=outputto=%s:level=CRIT\n"},
    {"stdout_line", "c=outputto=/dev/stdout\n"},
};

void *log_until_cancelled(void *) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    g_ready = true;
    for (long i = 0;; ++i) _kestav("a.c", 5, "c", nullptr, KESTAV_LEVEL_INFO, "line %ld", i);
    return nullptr;
}

class AsynchronousCancel : public ::testing::TestWithParam<async_case> {};

TEST_P(AsynchronousCancel, LeavesNoLockOrDescriptor) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own interceptors and locks, which every call passes
    // through, cannot take a cancellation at any instruction.
    GTEST_SKIP() << "asynchronous cancellation under ThreadSanitizer";
#endif
    const async_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string path = dir.file("c.log");
    char conf[256];
    std::snprintf(conf, sizeof conf, c.conf, path.c_str());
    kt::write_config(conf);
    const auto r = kt::run_child([&] {
        alarm(20);
        KT_REQUIRE(kestav_init() == 0);
        // What the first line opens and keeps (a file's directory) counts.
        _kestav("a.c", 4, "c", nullptr, KESTAV_LEVEL_INFO, "before");
        const int descriptors = open_descriptors();
        for (int round = 0; round < 100; ++round) {
            pthread_t threads[4];
            for (pthread_t &t : threads) {
                g_ready = false;
                KT_REQUIRE(pthread_create(&t, nullptr, log_until_cancelled, nullptr) == 0);
                while (!g_ready) sched_yield();
            }
            const timespec pause{0, 200 * 1000};
            nanosleep(&pause, nullptr);
            for (pthread_t &t : threads) KT_REQUIRE(pthread_cancel(t) == 0);
            for (pthread_t &t : threads) KT_REQUIRE(pthread_join(t, nullptr) == 0);
        }
        KT_REQUIRE(open_descriptors() == descriptors);
        KT_REQUIRE(ftrylockfile(stdout) == 0);
        funlockfile(stdout);
        kt::write_config("d=outputto=/dev/stderr\n");
        raise(SIGUSR2);
        KT_REQUIRE(_kestav("a.c", 6, "d", nullptr, KESTAV_LEVEL_INFO, "after") > 0);
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n"
                              << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_TRUE(r.err.ends_with(") d: after\n")) << r.err.substr(0, 500);
}

INSTANTIATE_TEST_SUITE_P(Cases, AsynchronousCancel, ::testing::ValuesIn(async_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The time-out idiom: SIGALRM's handler leaves, by siglongjmp, a call that
// waits for room in a system logger's full queue, so the call never gives
// back its count of a send under way. The final release waits for that
// count boundedly, leaves the sockets open and says so, once; a later init
// and release work.
sigjmp_buf g_timed_out;

TEST(LeftCall, ReleaseAfterSiglongjmpOutOfABlockedSend) {
    const kt::temp_dir dir;
    const std::string path = dir.file("full.sock");
    kt::write_config("c=outputto=" + path + "\n");
    const auto r = kt::run_child([&] {
        // A hang ends the scenario (SIGALRM is the idiom's).
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            _exit(99);
        }).detach();
        kt::datagram_receiver logger(path, kt::datagram_receiver::queue_only);
        struct sigaction sa {};
        sa.sa_handler = [](int) { siglongjmp(g_timed_out, 1); };
        KT_REQUIRE(sigaction(SIGALRM, &sa, nullptr) == 0);
        KT_REQUIRE(kestav_init() == 0);
        bool left = false;
        for (int i = 0; i < 100000 && !left; ++i) {
            const itimerval in_20ms{{0, 0}, {0, 20 * 1000}}, off{};
            if (sigsetjmp(g_timed_out, 1) == 0) {
                setitimer(ITIMER_REAL, &in_20ms, nullptr);
                _kestav("a.c", 7, "c", nullptr, KESTAV_LEVEL_INFO, "queued %d", i);
                setitimer(ITIMER_REAL, &off, nullptr);
            } else {
                left = true;
            }
        }
        KT_REQUIRE(left);
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.err, "\nkestav_uninit*** system logger sends still under way after 2 s: their "
                     "sockets are left open\n");
}

}  // namespace
