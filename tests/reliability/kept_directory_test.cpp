// A destination below a directory others may change is walked once; its
// directory is then kept open and only its last component opened there. What
// the host or the file system does to the kept directory afterwards must
// never send a line elsewhere: the host closing every descriptor and
// reusing the numbers, the directory removed and made again, or renamed
// away and replaced. (What another user does there is the planted table's.)
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct kept_case {
    const char *name;
    // Between the first line and the second, in the child; d is the test's
    // directory (below /tmp), whose logs/ holds the destination.
    std::function<bool(const std::string &d)> between;
    const char *second_in;  // where the second line must be, relative to d
};

bool close_all_and_reuse(const std::string &d) {
    // As a daemon does after fork: every descriptor above the standard
    // ones closed, then the numbers taken again, here all by another
    // directory, where a line would be a line sent elsewhere.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    const int other = open((d + "/other").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (other < 0) return false;
    for (int fd = 3; fd < 64; ++fd) {
        if (fd != other && dup2(other, fd) != fd) return false;
    }
    return true;
}

const kept_case cases[] = {
    {"TheHostClosesItAndReusesTheNumber", close_all_and_reuse, "logs/app.log"},
    {"RemovedAndMadeAgain",
     [](const std::string &d) {
         std::filesystem::remove_all(d + "/logs");
         return mkdir((d + "/logs").c_str(), 0755) == 0;
     },
     "logs/app.log"},
    {"RenamedAwayAndReplaced",
     [](const std::string &d) {
         return rename((d + "/logs").c_str(), (d + "/logs.old").c_str()) == 0 &&
                mkdir((d + "/logs").c_str(), 0755) == 0;
     },
     "logs/app.log"},
    {"NothingChanged", [](const std::string &) { return true; }, "logs/app.log"},
};

void PrintTo(const kept_case &c, std::ostream *os) { *os << c.name; }

class KeptDirectory : public ::testing::TestWithParam<kept_case> {};

TEST_P(KeptDirectory, NoLineGoesElsewhere) {
    const kept_case &c = GetParam();
    const kt::temp_dir dir;  // in /tmp: the path is walked, its directory kept
    const std::string d = dir.path();
    ASSERT_EQ(mkdir((d + "/logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/other").c_str(), 0755), 0);
    kt::write_config("app=outputto=" + d + "/logs/app.log\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("k.c", 1, "app", nullptr, KESTAV_LEVEL_ERROR, "first") > 0);
        KT_REQUIRE(c.between(d));
        KT_REQUIRE(_kestav("k.c", 2, "app", nullptr, KESTAV_LEVEL_ERROR, "second") > 0);
        KT_REQUIRE(_kestav("k.c", 3, "app", nullptr, KESTAV_LEVEL_ERROR, "third") > 0);
        kestav_uninit();
        return 0;
    });
    kt::remove_config();
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    const std::string first = kt::log_line("ERROR", "k.c", 1, "app", nullptr, "first");
    const std::string later = kt::log_line("ERROR", "k.c", 2, "app", nullptr, "second") +
                              kt::log_line("ERROR", "k.c", 3, "app", nullptr, "third");
    const bool moved = kt::file_exists(d + "/logs.old");
    const bool remade = std::string(c.name) == "RemovedAndMadeAgain";
    EXPECT_EQ(kt::mask_stamps(kt::read_file(d + "/" + c.second_in)),
              moved || remade ? later : first + later);
    if (moved) {
        EXPECT_EQ(kt::mask_stamps(kt::read_file(d + "/logs.old/app.log")), first);
    }
    EXPECT_FALSE(kt::file_exists(d + "/other/app.log"));
}

INSTANTIATE_TEST_SUITE_P(Table, KeptDirectory, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
