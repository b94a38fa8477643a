// The load-time decision of how a destination's path is opened: a path that
// meets no directory others may write to costs nothing more, a file directly
// in one is looked at once, and a path with anything else in one (which can
// be replaced after the load) is walked at every open. And the open itself, for a socket
// too (what another user planted in such a directory is never used).
#include "path_trust.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// A socket, as a datagram destination would open it (O_PATH, then connect
// through /proc/self/fd): another user's in the sticky directory is refused,
// the program's own is opened.
TEST_F(PathTrust, ASocketOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    const auto bind_at = [](const std::string &path) {
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (s >= 0) close(s);  // the socket file stays
        return bound;
    };
    ASSERT_TRUE(kt::as_other_user([&] { return bind_at(d + "/sticky/theirs.sock"); }));
    ASSERT_TRUE(bind_at(d + "/sticky/mine.sock"));
    for (const char *name : {"theirs.sock", "mine.sock"}) {
        SCOPED_TRACE(name);
        const std::string path = d + "/sticky/" + name;
        const int fd = kestav::open_trusted(path.c_str(), kestav::judge_path(path.c_str()), O_PATH,
                                            0);
        EXPECT_EQ(fd >= 0, std::string(name) == "mine.sock");
        if (fd >= 0) close(fd);
    }
}

}  // namespace
