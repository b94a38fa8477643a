// The load-time decision of how a destination's path is opened: a path that
// meets no directory others may write to costs nothing more, a file directly
// in one is looked at once, and a path with anything else in one (which can
// be replaced after the load) is walked at every open. And the open itself,
// by both checks (the reliability tests' planted table has every kind end to
// end).
#include "trust/path_trust.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using check = kestav::path_trust::check;
// d (root's, 0755, in the build tree) holds sticky/ (1777, root's), open/
// (0777, not sticky), group/ (1770), private/ (0700) and sticky/mine/ (root's
// directory in the sticky one).
class PathTrust : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
        for (const auto &[sub, mode] : {std::pair{"sticky", 01777},
                                        {"open", 0777},
                                        {"group", 01770},
                                        {"private", 0700},
                                        {"sticky/mine", 0755}}) {
            ASSERT_EQ(mkdir((d + "/" + sub).c_str(), 0700), 0);
            ASSERT_EQ(chmod((d + "/" + sub).c_str(), static_cast<mode_t>(mode)), 0);
        }
        ASSERT_EQ(symlink((d + "/sticky").c_str(), (d + "/private/to-sticky").c_str()), 0);
        ASSERT_EQ(symlink((d + "/private").c_str(), (d + "/sticky/my-link").c_str()), 0);
        ASSERT_EQ(symlink((d + "/sticky/x.log").c_str(), (d + "/private/final-link").c_str()), 0);
    }
    kt::temp_dir dir{kt::private_base()};
    const std::string d = dir.path();
};

TEST_F(PathTrust, DecidedAtLoadByWhatThePathMeets) {
    const struct {
        const char *path;  // relative to d
        check how;
    } cases[] = {
        {"private/x.log", check::none},
        {"sticky/x.log", check::last},
        {"open/x.log", check::last},   // writable by all, sticky or not
        {"group/x.log", check::last},  // sticky and writable by its group
        // root's directory and link there: once removed, anyone may make them again
        {"sticky/mine/x.log", check::every},
        {"sticky/my-link/x.log", check::every},
        {"private/to-sticky/x.log", check::last},  // a link that leads into the sticky one
        {"private/final-link", check::every},      // a last link that ends there
        {"sticky/missing/x.log", check::every},    // anyone may create sticky/missing
        {"private/missing/x.log", check::every},   // cannot be looked at in full
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kestav::judge_path((d + "/" + c.path).c_str()).how, c.how);
    }
    EXPECT_EQ(kestav::judge_path("/").how, check::none);
    // Relative: the working directory when a line is logged may be another.
    EXPECT_EQ(kestav::judge_path("x.log").how, check::every);
}

// Whether only the last component is looked at or every one, what another
// user planted is refused (EACCES) and nothing is created where their link
// points; the program's own file is opened.
TEST_F(PathTrust, BothChecksRefuseWhatAnotherUserPlanted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    ASSERT_TRUE(kt::as_other_user([&] {
        const int fd = open((d + "/sticky/theirs.log").c_str(), O_WRONLY | O_CREAT, 0666);
        return fd >= 0 && close(fd) == 0 &&
               symlink((d + "/private/chosen").c_str(), (d + "/sticky/their-link").c_str()) == 0;
    }));
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK;
    for (const check how : {check::last, check::every}) {
        SCOPED_TRACE(how == check::last ? "last" : "every");
        const kestav::path_trust trust{how, 0};  // the sticky directory is root's
        for (const char *refused : {"sticky/theirs.log", "sticky/their-link"}) {
            errno = 0;
            EXPECT_EQ(kestav::open_trusted((d + "/" + refused).c_str(), trust, flags, 0644), -1)
                << refused;
            EXPECT_EQ(errno, EACCES) << refused;
        }
        const int fd = kestav::open_trusted((d + "/sticky/x.log").c_str(), trust, flags, 0644);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(kt::file_exists(d + "/private/chosen"));
}

}  // namespace
