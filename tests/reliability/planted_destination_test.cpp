// Destinations in sticky directories that others may write to (/tmp, and
// here directories made like it): what another user planted there does not
// steer the logging program, whatever fs.protected_symlinks, _fifos and
// _regular say. A symbolic link there is followed only when it belongs to
// the program's effective user or to the directory's owner; a FIFO, a
// regular file or a directory there is used only when it belongs to one of
// them. Elsewhere links are followed as before. The program here is root;
// the other user is uid 65534, who plants in a child of their own.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr gid_t nogroup = kt::other_uid;

// The other user's empty file, writable by all.
bool plant_file(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    return fd >= 0 && close(fd) == 0 && chmod(path.c_str(), 0666) == 0;
}

void make_file(const std::string &path, const std::string &text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct planted_case {
    const char *name;
    const char *destination;  // relative to the test's directory
    // Planted by the other user (true: succeeded), with the test's directory.
    std::function<bool(const std::string &)> plant;
    bool written;  // whether the root program's line is written
    // The file that must then hold the line (written) or be as it was.
    const char *target;
    const char *target_before;  // its content before, or nullptr when it does not exist
};

// The test's directory d (root's, 0755) holds:
//   secret        root's 0600 file
//   sticky/       root's, 1777, like /tmp
//   group/        root:nogroup 1770: sticky, writable by the group only
//   theirs/       the other user's, 1777: they own the directory
//   open/         root's, 0777, not sticky: the kernel's rules do not apply
//   private/      root's 0700 directory
const std::vector<planted_case> &cases() {
    static const std::vector<planted_case> all = {
        {"ForeignLinkToARootFile", "sticky/app.log",
         [](const std::string &d) {
             return symlink((d + "/secret").c_str(), (d + "/sticky/app.log").c_str()) == 0;
         },
         false, "secret", "secret\n"},
        {"DanglingForeignLink", "sticky/app.log",
         [](const std::string &d) {
             return symlink((d + "/private/chosen").c_str(), (d + "/sticky/app.log").c_str()) == 0;
         },
         false, "private/chosen", nullptr},
        {"ForeignRegularFile", "sticky/app.log",
         [](const std::string &d) { return plant_file(d + "/sticky/app.log"); }, false,
         "sticky/app.log", ""},
        {"ForeignRegularFileInAGroupWritableStickyDirectory", "group/app.log",
         [](const std::string &d) { return plant_file(d + "/group/app.log"); }, false,
         "group/app.log", ""},
        {"ForeignLinkToADirectoryOnTheWay", "sticky/sub/app.log",
         [](const std::string &d) {
             return symlink((d + "/private").c_str(), (d + "/sticky/sub").c_str()) == 0;
         },
         false, "private/app.log", nullptr},
        {"ForeignDirectoryOnTheWay", "sticky/sub/app.log",
         [](const std::string &d) {
             return mkdir((d + "/sticky/sub").c_str(), 0755) == 0 &&
                    symlink((d + "/secret").c_str(), (d + "/sticky/sub/app.log").c_str()) == 0;
         },
         false, "secret", "secret\n"},
        {"LinkOfTheDirectorysOwner", "theirs/app.log",
         [](const std::string &d) {
             return symlink((d + "/private/target.log").c_str(), (d + "/theirs/app.log").c_str()) ==
                    0;
         },
         true, "private/target.log", nullptr},
        {"FileOfTheDirectorysOwner", "theirs/app.log",
         [](const std::string &d) { return plant_file(d + "/theirs/app.log"); }, true,
         "theirs/app.log", ""},
        {"ForeignLinkOutsideAStickyDirectory", "open/app.log",
         [](const std::string &d) {
             return symlink((d + "/private/target.log").c_str(), (d + "/open/app.log").c_str()) ==
                    0;
         },
         true, "private/target.log", nullptr},
        {"NothingPlanted", "sticky/app.log", [](const std::string &) { return true; }, true,
         "sticky/app.log", nullptr},
    };
    return all;
}

// Each case in a fresh directory: the other user plants, then the root
// program logs one filtered and one passing message.
TEST(PlantedDestination, OnlyTheProgramsOwnOrTheDirectoryOwnersPathsAreUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    for (const planted_case &c : cases()) {
        SCOPED_TRACE(c.name);
        const kt::temp_dir dir;
        const std::string d = dir.path();
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
        make_file(d + "/secret", "secret\n", 0600);
        for (const auto &[sub, mode] : {std::pair{"sticky", 01777},
                                        {"group", 01770},
                                        {"theirs", 01777},
                                        {"open", 0777},
                                        {"private", 0700}}) {
            ASSERT_EQ(mkdir((d + "/" + sub).c_str(), 0700), 0);
            ASSERT_EQ(chmod((d + "/" + sub).c_str(), static_cast<mode_t>(mode)), 0);
        }
        ASSERT_EQ(chown((d + "/group").c_str(), 0, nogroup), 0);
        ASSERT_EQ(chown((d + "/theirs").c_str(), kt::other_uid, nogroup), 0);
        ASSERT_TRUE(kt::as_other_user([&] { return c.plant(d); })) << "planting failed";

        const std::string destination = d + "/" + c.destination;
        kt::write_config("app=outputto=" + destination + ":level=ERROR\n");
        const auto r = kt::run_child([&] {
            KT_REQUIRE(kestav_init() == 0);
            // Filtered: a file destination is still opened (created) for it.
            KT_REQUIRE(_kestav("p.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "filtered") == 0);
            const int n = _kestav("p.c", 2, "app", nullptr, KESTAV_LEVEL_CRIT, "root's line");
            std::printf("%s\n", n > 0 ? "written" : n == 0 ? "nothing" : "negative");
            kestav_uninit();
            return 0;
        });
        kt::remove_config();
        EXPECT_TRUE(kt::exited_0_with(r, c.written ? "written\n" : "nothing\n", ""));
        const std::string target = d + "/" + c.target;
        if (c.written) {
            EXPECT_EQ(kt::mask_stamps(kt::read_file(target)),
                      std::string(c.target_before != nullptr ? c.target_before : "") +
                          kt::log_line("CRIT", "p.c", 2, "app", nullptr, "root's line"));
        } else if (c.target_before != nullptr) {
            EXPECT_EQ(kt::read_file(target), c.target_before);
        } else {
            EXPECT_FALSE(kt::file_exists(target)) << target << " was created";
        }
    }
}

}  // namespace
