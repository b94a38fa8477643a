// How a file destination's descriptor is opened and closed, seen from close:
// write-only, appending, non-blocking (a FIFO or a device never makes the
// call wait) and close-on-exec; and a close that reports EINTR after the
// line was written whole does not make the call fail (on Linux the
// descriptor is closed all the same).
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The destination whose descriptor close looks at, or empty.
std::string g_watched;
bool g_report_eintr;
int g_flags = -1, g_fd_flags = -1;

}  // namespace

// The program's own close, called by the library too: it notes the flags of
// the watched destination's descriptor and may report EINTR after closing it.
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
        g_flags = fcntl(fd, F_GETFL);
        g_fd_flags = fcntl(fd, F_GETFD);
    }
    const int result = next(fd);
    if (watched && g_report_eintr && result == 0) {
        errno = EINTR;
        return -1;
    }
    return result;
}

namespace {

TEST(FileDescriptor, WriteOnlyAppendingNonBlockingCloseOnExec) {
    kt::temp_dir dir;
    const std::string log = dir.file("app.log");
    kt::write_config("app=outputto=" + log + "\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        g_watched = log;
        KT_REQUIRE(_kestav("a.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        g_watched.clear();
        std::printf("wronly %d append %d nonblock %d cloexec %d\n",
                    (g_flags & O_ACCMODE) == O_WRONLY, (g_flags & O_APPEND) != 0,
                    (g_flags & O_NONBLOCK) != 0, (g_fd_flags & FD_CLOEXEC) != 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "wronly 1 append 1 nonblock 1 cloexec 1\n", ""));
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
        KT_REQUIRE(g_flags != -1);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)), line);
}

}  // namespace
