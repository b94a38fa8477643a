// errno and the logging call: "%m" shows errno as it was when the call began,
// whatever the library's own work (a time zone that cannot be loaded, a
// destination that cannot be opened, a reload) did to it, and the call
// leaves errno as it found it on every road.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct errno_case {
    const char *name;
    const char *module;
    std::uint32_t level;
    bool reload_first;  // a SIGUSR2 before the call: the call reloads first
};

TEST(Errno, PercentMIsTheCallersErrnoAndTheCallLeavesIt) {
    kt::temp_dir dir;
    const std::string log = dir.file("f.log");
    kt::write_config("out=outputto=/dev/stdout\nerr=outputto=/dev/stderr\nfile=outputto=" + log +
                     "\ngone=outputto=" + dir.file("missing/x.log") +
                     "\nhigh=outputto=/dev/stdout:level=CRIT\nhighfile=outputto=" +
                     dir.file("h.log") + ":level=CRIT\n");
    const std::vector<errno_case> cases = {
        {"standard output", "out", KESTAV_LEVEL_INFO, false},
        {"standard error", "err", KESTAV_LEVEL_INFO, false},
        {"file", "file", KESTAV_LEVEL_INFO, false},
        {"destination that cannot be opened", "gone", KESTAV_LEVEL_INFO, false},
        {"below the threshold", "high", KESTAV_LEVEL_INFO, false},
        {"below the threshold of a file", "highfile", KESTAV_LEVEL_INFO, false},
        {"module not configured", "none", KESTAV_LEVEL_INFO, false},
        {"after a reload", "out", KESTAV_LEVEL_INFO, true},
        {"after a reload, to a file", "file", KESTAV_LEVEL_INFO, true},
    };
    const auto r = kt::run_child([&] {
        // The time zone the first line loads does not exist: loading it fails with ENOENT.
        KT_REQUIRE(setenv("TZ", "/nowhere/zone", 1) == 0);
        KT_REQUIRE(kestav_init() == 0);
        for (const errno_case &c : cases) {
            if (c.reload_first) KT_REQUIRE(raise(SIGUSR2) == 0);
            errno = EACCES;
            _kestav("a.c", 1, c.module, nullptr, c.level, "%s: %m", c.name);
            const int after = errno;
            if (after != EACCES) {
                std::fprintf(stderr, "%s: errno %s after the call\n", c.name,
                             strerrorname_np(after));
            }
        }
        return 0;
    });
    // An unknown zone is UTC: the stamps are checked against that.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Each load says so of the destination that cannot be opened.
    const std::string load_said = kt::missing_directory_said(4, dir.file("missing/x.log"));
    std::string out, err = load_said, in_file;
    for (const errno_case &c : cases) {
        if (c.reload_first) err += load_said;
        const std::string line = kt::log_line("INFO", "a.c", 1, c.module, nullptr,
                                              std::string(c.name) + ": Permission denied");
        const std::string module = c.module;
        if (module == "out") out += line;
        if (module == "err") err += line;
        if (module == "file") in_file += line;
        if (module == "gone") {
            err += "\nwrite_to_file*** module gone: " + dir.file("missing/x.log") +
                   ": No such file or directory\n";
        }
    }
    EXPECT_TRUE(kt::exited_0_with(r, out, err));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)), in_file);
}

}  // namespace
