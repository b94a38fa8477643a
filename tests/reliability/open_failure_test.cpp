// A destination that cannot be opened is said on stderr the first time after
// each load, and never again until the next: here a privilege drop, as a
// daemon makes while it serves a user, loses the lines of that time.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(OpenFailure, SaidOncePerLoad) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to drop privileges";
    const kt::temp_dir dir;
    const std::string log = dir.file("app.log");  // in root's 0700 directory
    kt::write_config("app=outputto=" + log + "\n");
    const auto r = kt::run_child([&] {
        const auto as = [](uid_t uid) { return seteuid(uid) == 0; };
        const auto line = [](int n) {
            return _kestav("p.c", n, "app", nullptr, KESTAV_LEVEL_INFO, "line %d", n);
        };
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(line(1) > 0);
        KT_REQUIRE(as(kt::other_uid));
        KT_REQUIRE(line(2) == 0);
        KT_REQUIRE(line(3) == 0);  // not said again
        KT_REQUIRE(as(0));
        KT_REQUIRE(line(4) > 0);
        KT_REQUIRE(raise(SIGUSR2) == 0);
        KT_REQUIRE(line(5) > 0);  // the reload
        KT_REQUIRE(as(kt::other_uid));
        KT_REQUIRE(line(6) == 0);  // said again: a load came in between
        KT_REQUIRE(line(7) == 0);
        KT_REQUIRE(as(0));
        kestav_uninit();
        return 0;
    });
    kt::remove_config();
    const std::string said = "\nwrite_to_file*** module app: " + log + ": Permission denied\n";
    EXPECT_TRUE(kt::exited_0_with(r, "", said + said));
    std::string lines;
    for (int n : {1, 4, 5}) {
        lines += kt::log_line("INFO", "p.c", n, "app", nullptr, "line " + std::to_string(n));
    }
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)), lines);
}

}  // namespace

namespace {

// However long the path, the diagnostic ends its line: the middle of the
// path gives way to "...", its start and its end stay, and what the program
// writes next begins a line of its own.
TEST(OpenFailure, ALongPathIsShortenedInTheMiddle) {
    const kt::temp_dir dir;
    std::string path = dir.path() + "/missing";
    while (path.size() < 600) path += "/" + std::string(60, 'd');
    path += "/app.log";
    kt::write_config("app=outputto=" + path + "\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("p.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "lost") == 0);
        std::fputs("AFTER\n", stderr);
        kestav_uninit();
        return 0;
    });
    kt::remove_config();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "\nwrite_to_file*** module app: ";
    const std::string tail = "/app.log: No such file or directory\nAFTER\n";
    const std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string said = r.err.substr(at);
    ASSERT_GE(said.size(), head.size() + tail.size()) << said;
    EXPECT_EQ(said.substr(said.size() - tail.size()), tail) << said;
    const std::string shown = said.substr(head.size(), said.size() - head.size() - tail.size());
    EXPECT_EQ(shown.rfind(dir.path() + "/missing/", 0), 0u) << shown;
    EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    EXPECT_LT(said.size(), 600u);
}

}  // namespace
