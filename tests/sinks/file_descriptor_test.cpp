// How a file destination's descriptor is closed, seen from close: a program
// the host starts while a line is written (here, from close, while the
// descriptor is still open) does not inherit it; and a close that reports
// EINTR after the line was written whole does not make the call fail (on
// Linux the descriptor is closed all the same). The descriptor's other flags
// are seen by their effects elsewhere: a write-only file written, appends
// from several processes, FIFOs that never make the call wait.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <utility>
#include <unistd.h>

namespace {

// The destination whose descriptor close looks at, or empty.
std::string g_watched;
bool g_report_eintr;
bool g_closed;  // the watched descriptor reached close
// What a shell started just before that close found at the descriptor's
// number, or "(not run)".
std::string g_seen_by_program = "(not run)";

std::string seen_by_a_program(int fd) {
    const std::string command = "readlink /proc/$$/fd/" + std::to_string(fd);
    std::FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "(popen failed)";
    std::string seen;
    for (int c; (c = std::fgetc(p)) != EOF;) seen += static_cast<char>(c);
    pclose(p);
    return seen;
}

}  // namespace

// The program's own close, called by the library too: before closing the
// watched destination's descriptor it starts a program that looks for it,
// and it may report EINTR after closing it.
extern "C" int close(int fd) {
    using close_fn = int (*)(int);
    static const auto next = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    bool watched = false;
    if (!g_watched.empty()) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        watched = readlink(link.c_str(), target, sizeof target - 1) > 0 && g_watched == target;
    }
    if (watched) {
        g_closed = true;
        const std::string watching = std::move(g_watched);
        g_watched.clear();  // popen's own descriptors are not the destination's
        g_seen_by_program = seen_by_a_program(fd);
        g_watched = watching;
    }
    const int result = next(fd);
    if (watched && g_report_eintr && result == 0) {
        errno = EINTR;
        return -1;
    }
    return result;
}

namespace {

TEST(FileDescriptor, AProgramStartedDuringTheCallDoesNotInheritIt) {
    kt::temp_dir dir;
    const std::string log = dir.file("app.log");
    kt::write_config("app=outputto=" + log + "\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        // The check itself: a descriptor that is inherited is seen.
        const int inherited = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        KT_REQUIRE(inherited >= 0 && seen_by_a_program(inherited) == log + "\n");
        KT_REQUIRE(close(inherited) == 0);
        g_watched = log;
        KT_REQUIRE(_kestav("a.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        g_watched.clear();
        KT_REQUIRE(g_closed);
        std::printf("seen: \"%s\"\n", g_seen_by_program.c_str());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "seen: \"\"\n", ""));
}

TEST(FileDescriptor, CloseInterruptedAfterAWholeLineIsNoFailure) {
    kt::temp_dir dir;
    const std::string log = dir.file("app.log");
    kt::write_config("app=outputto=" + log + "\n");
    const std::string line = kt::log_line("INFO", "a.c", 1, "app", nullptr, "kept");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        g_watched = log;
        g_report_eintr = true;
        const int n = _kestav("a.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "kept");
        g_watched.clear();
        // The masked stamp is 7 characters, the real one 21.
        KT_REQUIRE(n == static_cast<int>(line.size() + 14));
        KT_REQUIRE(g_closed);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)), line);
}

}  // namespace
