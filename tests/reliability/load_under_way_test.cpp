// A load in progress on one thread, and what the other threads may do
// meanwhile: ask for another load, drop and write messages, cancel the
// loading thread; and a load on a thread with a small stack.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A hang in the library is a failed test, not a stuck build.
constexpr unsigned alarm_seconds = 30;

// A configuration that takes a while to load: 32 MB of comments (tens of
// milliseconds, more under the sanitizers), then `tail`. Returns its inode.
ino_t write_slow_config(const std::string &tail) {
    std::string text;
    const std::string comment = "# " + std::string(125, 'c') + "\n";
    text.reserve(32u << 20);
    while (text.size() < (32u << 20)) text += comment;
    text += tail;
    kt::write_config(text);
    struct stat st {};
    if (stat(kt::config_path, &st) != 0) std::abort();
    return st.st_ino;
}

// True while some descriptor of this process is open on the file `ino`: the
// load that opened it has not closed it yet.
bool file_open(ino_t ino) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent *e = readdir(dir)) {
        struct stat st {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && st.st_ino == ino &&
            S_ISREG(st.st_mode)) {
            found = true;
        }
    }
    closedir(dir);
    return found;
}

bool wait_for(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A signal that arrives while another thread's load is reading an older file
// is followed by a load of the newer file.
TEST(LoadUnderWay, SignalDuringALoadIsServedByALaterLoad) {
    const kt::temp_dir dir;
    const std::string first = dir.file("first.log"), second = dir.file("second.log");
    kt::write_config("r=outputto=" + first + "\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(kestav_init() == 0);
        const ino_t slow = write_slow_config("r=outputto=" + first + "\n");
        raise(SIGUSR2);
        std::jthread loader([] { _kestav("a.c", 1, "r", nullptr, KESTAV_LEVEL_INFO, "loads"); });
        KT_REQUIRE(wait_for([&] { return file_open(slow); }));
        // The file is replaced after that load opened it, and the signal says so.
        kt::write_config("r=outputto=" + second + "\n");
        raise(SIGUSR2);
        loader.join();
        KT_REQUIRE(_kestav("a.c", 2, "r", nullptr, KESTAV_LEVEL_INFO, "after") > 0);
        kestav_uninit();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kt::mask_stamps(kt::read_file(second)),
              kt::log_line("INFO", "a.c", 2, "r", nullptr, "after"));
}

// While one thread loads a slow file, the others go on with the table in
// use: a dropped message does not wait, a written one goes where the table
// in use says, and the next call after the load follows the new file.
TEST(LoadUnderWay, OtherThreadsKeepThePublishedTable) {
    const kt::temp_dir dir;
    const std::string old_log = dir.file("old.log"), new_log = dir.file("new.log");
    kt::write_config("d=level=ERROR\nw=outputto=" + old_log + "\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        KT_REQUIRE(kestav_init() == 0);
        const ino_t slow = write_slow_config("d=level=ERROR\nw=outputto=" + new_log + "\n");
        raise(SIGUSR2);
        std::jthread loader([] { _kestav("a.c", 1, "d", nullptr, KESTAV_LEVEL_DEBUG, "loads"); });
        KT_REQUIRE(wait_for([&] { return file_open(slow); }));
        for (int i = 0; i < 1000; ++i) {
            KT_REQUIRE(_kestav("a.c", 2, "d", nullptr, KESTAV_LEVEL_DEBUG, "below") == 0);
            KT_REQUIRE(_kestav("a.c", 3, "nobody", nullptr, KESTAV_LEVEL_CRIT, "unnamed") == 0);
        }
        KT_REQUIRE(_kestav("a.c", 4, "w", nullptr, KESTAV_LEVEL_INFO, "during") > 0);
        // All of that while the load still reads its file.
        KT_REQUIRE(file_open(slow));
        loader.join();
        KT_REQUIRE(_kestav("a.c", 5, "w", nullptr, KESTAV_LEVEL_INFO, "after") > 0);
        kestav_uninit();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kt::mask_stamps(kt::read_file(old_log)),
              kt::log_line("INFO", "a.c", 4, "w", nullptr, "during"));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(new_log)),
              kt::log_line("INFO", "a.c", 5, "w", nullptr, "after"));
}

// A thread cancelled in the middle of a load (its reads are cancellation
// points) leaves no lock of the library held: initialisation, release,
// reload and fork go on working.
struct cancel_case {
    const char *name;
    bool initialised;  // the library is initialised before the thread starts
    void (*loads)();   // what the cancelled thread calls
};
void PrintTo(const cancel_case &c, std::ostream *os) { *os << c.name; }

void log_once() { _kestav("a.c", 1, "c", nullptr, KESTAV_LEVEL_INFO, "loads"); }
void init_once() { kestav_init(); }

const cancel_case cancel_cases[] = {
    {"reload_in_a_logging_call", true, log_once},
    {"load_in_kestav_init", false, init_once},
};

class CancelledLoad : public ::testing::TestWithParam<cancel_case> {};

TEST_P(CancelledLoad, LeavesNoLockHeld) {
    const cancel_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string log = dir.file("c.log");
    kt::write_config("c=outputto=" + log + "\n");
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        if (c.initialised) KT_REQUIRE(kestav_init() == 0);
        const ino_t slow = write_slow_config("c=outputto=" + log + "\n");
        if (c.initialised) raise(SIGUSR2);
        pthread_t loader;
        KT_REQUIRE(pthread_create(
                       &loader, nullptr,
                       [](void *arg) -> void * {
                           reinterpret_cast<const cancel_case *>(arg)->loads();
                           pthread_testcancel();
                           return nullptr;
                       },
                       const_cast<cancel_case *>(&c)) == 0);
        KT_REQUIRE(wait_for([&] { return file_open(slow); }));
        KT_REQUIRE(pthread_cancel(loader) == 0);
        KT_REQUIRE(pthread_join(loader, nullptr) == 0);
        // Each of these takes the locks a cancelled load could have kept.
        KT_REQUIRE(kestav_init() == 0);
        kt::write_config("c=outputto=/dev/stdout\n");
        raise(SIGUSR2);
        KT_REQUIRE(_kestav("a.c", 2, "c", nullptr, KESTAV_LEVEL_INFO, "reloaded") > 0);
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const bool logged = _kestav("a.c", 3, "c", nullptr, KESTAV_LEVEL_INFO, "child") > 0;
            std::fflush(stdout);
            _exit(logged ? 0 : 1);
        }
        int status = 0;
        KT_REQUIRE(waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0);
        kestav_uninit();
        kestav_uninit();
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "a.c", 2, "c", nullptr, "reloaded") +
                                      kt::log_line("INFO", "a.c", 3, "c", nullptr, "child"),
                                  ""));
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledLoad, ::testing::ValuesIn(cancel_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A load runs on whichever thread logs first after the signal, or calls
// kestav_init first: a thread with a 16 KB stack must be able to do it, and
// to write the line. The sanitizers' own frames need more room: four times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t small_stack = 4 * 16384;
#else
constexpr std::size_t small_stack = 16384;
#endif

struct stack_case {
    const char *name;
    bool initialised;  // before the small thread runs: it then reloads
};
void PrintTo(const stack_case &c, std::ostream *os) { *os << c.name; }

const stack_case stack_cases[] = {{"kestav_init", false}, {"reload", true}};

class SmallStack : public ::testing::TestWithParam<stack_case> {};

TEST_P(SmallStack, LoadsAndLogs) {
    const stack_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string log = dir.file("s.log");
    // Every kind of setting, so that each part of the load runs.
    const std::string conf = "s=outputto=" + log +
                             ":level=INFO:modules=a,b,*:files=s.c,t*\n"
                             "o=outputto=/dev/stdout\nx=bogus=1\n";
    kt::write_config(c.initialised ? "s=level=CRIT\n" : conf);
    const auto r = kt::run_child([&] {
        alarm(alarm_seconds);
        if (c.initialised) {
            KT_REQUIRE(kestav_init() == 0);
            kt::write_config(conf);
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        KT_REQUIRE(pthread_attr_setstacksize(&attr, std::max<std::size_t>(small_stack,
                                                                          PTHREAD_STACK_MIN)) == 0);
        static bool initialised;
        initialised = c.initialised;
        pthread_t small;
        KT_REQUIRE(pthread_create(
                       &small, &attr,
                       [](void *) -> void * {
                           if (initialised) {
                               raise(SIGUSR2);  // the handler runs on this stack too
                           } else if (kestav_init() != 0) {
                               return nullptr;
                           }
                           const bool ok = _kestav("s.c", 1, "s", "a", KESTAV_LEVEL_INFO, "%s %d",
                                                   "small", 16) > 0 &&
                                           _kestav("o.c", 2, "o", nullptr, KESTAV_LEVEL_INFO,
                                                   "out") > 0;
                           return ok ? &initialised : nullptr;
                       },
                       nullptr) == 0);
        void *ok = nullptr;
        KT_REQUIRE(pthread_join(small, &ok) == 0 && ok != nullptr);
        kestav_uninit();
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "o.c", 2, "o", nullptr, "out"),
                                  "\nunexpected setting: bogus, ignoring!"))
        << "signal " << r.signal;
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)),
              kt::log_line("INFO", "s.c", 1, "s", "a", "small 16"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallStack, ::testing::ValuesIn(stack_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
