// A set-user-ID, set-group-ID or file-capability program run by another user
// (so with AT_SECURE) trusts only root's links, directories and files on a
// destination's path, and no relative destination: the user who runs it
// must not choose where its extra rights write. Each copy of the test
// program is made and removed by the test.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr gid_t program_group = 12345;  // the set-group-ID copy's group

enum class copy { set_group_id, capability, set_user_id };

struct privileged_case {
    const char *name;
    copy how;
    const char *outputto;  // relative to the test's directory, unless relative
    bool relative;
    gid_t target_group;
    mode_t target_mode;
};

// The test's directory d (root's, 0755) holds target (root's), sticky/
// (1777) and home/ (the user's own, where they run the program from).
const privileged_case cases[] = {
    // root:program_group 0664: the set-group-ID copy may write it, the user may not.
    {"SetGroupIdFollowsNoLinkOfTheUser", copy::set_group_id, "sticky/app.log", false, program_group,
     0664},
    {"CapabilityFollowsNoLinkOfTheUser", copy::capability, "sticky/app.log", false, 0, 0600},
    {"SetUserIdRefusesARelativePath", copy::set_user_id, "logs/rel.log", true, 0, 0600},
};

void PrintTo(const privileged_case &c, std::ostream *os) { *os << c.name; }

class PrivilegedDestination : public ::testing::TestWithParam<privileged_case> {};

TEST_P(PrivilegedDestination, TrustsOnlyRootsPaths) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make privileged programs";
    const privileged_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string d = dir.path();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(d.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << d << " is mounted nosuid";
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((d + "/home").c_str(), 0755), 0);
    ASSERT_EQ(chown((d + "/home").c_str(), kt::other_uid, kt::other_uid), 0);

    const std::string target = d + "/target";
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chown(target.c_str(), 0, c.target_group), 0);
    ASSERT_EQ(chmod(target.c_str(), c.target_mode), 0);

    const std::string probe = d + "/probe";
    std::filesystem::copy_file(KESTAV_PRIVILEGED_PROBE, probe);
    switch (c.how) {
    case copy::set_group_id:
        ASSERT_EQ(chown(probe.c_str(), 0, program_group), 0);
        ASSERT_EQ(chmod(probe.c_str(), 02755), 0);
        break;
    case copy::capability:
        ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
        if (std::system(("setcap cap_dac_override+ep '" + probe + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "setcap failed: no file capabilities here";
        }
        break;
    case copy::set_user_id: ASSERT_EQ(chmod(probe.c_str(), 04755), 0); break;
    }

    // The user's link to the target: in sticky/, or in their own home/logs/.
    const std::string link = d + (c.relative ? "/home/" : "/") + c.outputto;
    ASSERT_TRUE(kt::as_other_user([&] {
        if (c.relative && mkdir((d + "/home/logs").c_str(), 0755) != 0) return false;
        return symlink(target.c_str(), link.c_str()) == 0;
    }));
    kt::write_config("app=outputto=" + (c.relative ? std::string(c.outputto) : link) + "\n");
    const kt::child_result r = kt::run_child([&] {
        alarm(30);
        if (chdir((d + "/home").c_str()) != 0) return 126;
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "--", probe.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    kt::remove_config();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "secure 1 init 0 wrote 0\n");
    EXPECT_EQ(kt::read_file(target), "");
}

INSTANTIATE_TEST_SUITE_P(Copies, PrivilegedDestination, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
