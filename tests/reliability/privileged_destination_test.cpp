// A set-user-ID, set-group-ID or file-capability program run by another user
// (so with AT_SECURE) trusts only root's links, directories and files on a
// destination's path, and no relative destination: the user who runs it
// must not choose where its extra rights write. Each copy of the test
// program is made and removed by the test.
#include "datagram_receiver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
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

namespace {

// What the user who runs a privileged program still chooses: its umask, its
// open descriptors and its working directory, which /proc/self and /dev/fd
// name. The test's directory d (root's, 0755) holds target (root's 0600, or
// root:program_group 0664 for the set-group-ID copy), rootonly/ (root's
// 0755, where only root may create) and sticky/ (1777).
struct chosen_case {
    const char *name;
    copy how;
    const char *outputto;  // "D/" stands for the test's directory
    bool wrote;
    // What is made at rootonly/app.log (or sticky/new.log): its mode, or 0
    // for nothing.
    const char *made;
    mode_t made_mode;
    const char *said;  // the refusal's words, or nullptr
};

const chosen_case chosen_cases[] = {
    // The invoker's umask 000 gives no one else a way in.
    {"SetUserIdCreatesItsFile0644WhateverTheUmask", copy::set_user_id, "D/rootonly/app.log", true,
     "rootonly/app.log", 0644, nullptr},
    // Its effective user is the invoker's: whatever it made would be theirs.
    {"SetGroupIdNotRunAsRootCreatesNoFile", copy::set_group_id, "D/sticky/new.log", false,
     "sticky/new.log", 0,
     "does not exist, and a privileged program whose effective user is not root creates no file"},
    {"SetGroupIdAppendsToRootsFile", copy::set_group_id, "D/target", true, nullptr, 0, nullptr},
    // Descriptor 7: the invoker's O_PATH descriptor of root's target.
    {"ProcSelfFdOfTheInvoker", copy::set_user_id, "/proc/self/fd/7", false, nullptr, 0,
     "is reached through a link of /proc or /dev/fd (the program runs privileged)"},
    {"DevFdOfTheInvoker", copy::set_user_id, "/dev/fd/7", false, nullptr, 0,
     "is reached through a link of /proc or /dev/fd (the program runs privileged)"},
    // The invoker runs it from rootonly/.
    {"ProcSelfCwdOfTheInvoker", copy::set_user_id, "/proc/self/cwd/app.log", false,
     "rootonly/app.log", 0,
     "is reached through a link of /proc or /dev/fd (the program runs privileged)"},
    {"DevStdoutIsStillTheStream", copy::set_user_id, "/dev/stdout", true, nullptr, 0, nullptr},
};

void PrintTo(const chosen_case &c, std::ostream *os) { *os << c.name; }

class InvokersChoice : public ::testing::TestWithParam<chosen_case> {};

TEST_P(InvokersChoice, SteersNoPrivilegedLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make privileged programs";
    const chosen_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string d = dir.path();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(d.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << d << " is mounted nosuid";
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/rootonly").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
    const std::string target = d + "/target";
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    if (c.how == copy::set_group_id) {
        ASSERT_EQ(chown(target.c_str(), 0, program_group), 0);
        ASSERT_EQ(chmod(target.c_str(), 0664), 0);
    }
    const std::string probe = d + "/probe";
    std::filesystem::copy_file(KESTAV_PRIVILEGED_PROBE, probe);
    if (c.how == copy::set_group_id) {
        ASSERT_EQ(chown(probe.c_str(), 0, program_group), 0);
        ASSERT_EQ(chmod(probe.c_str(), 02755), 0);
    } else {
        ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
    }
    std::string outputto = c.outputto;
    if (outputto.rfind("D/", 0) == 0) outputto = d + outputto.substr(1);
    kt::write_config("app=outputto=" + outputto + "\n");
    const kt::child_result r = kt::run_child([&] {
        alarm(30);
        // As the invoker: their ids, their umask, their descriptor, their directory.
        if (setgroups(0, nullptr) != 0 || setgid(kt::other_uid) != 0 ||
            setuid(kt::other_uid) != 0) {
            return 125;
        }
        umask(0);
        const int held = open(target.c_str(), O_PATH | O_CLOEXEC);
        if (held < 0 || dup2(held, 7) != 7) return 124;
        if (chdir((d + "/rootonly").c_str()) != 0) return 126;
        execl(probe.c_str(), probe.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    kt::remove_config();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string line = kt::log_line("INFO", "probe.cpp", 1, "app", nullptr,
                                          "privileged line");
    const bool to_stdout = outputto == "/dev/stdout";
    EXPECT_EQ(kt::mask_stamps(r.out),
              (to_stdout ? line : "") + "secure 1 init 0 wrote " + (c.wrote ? "1" : "0") + "\n");
    EXPECT_EQ(kt::mask_stamps(kt::read_file(target)), c.wrote && outputto == target ? line : "");
    if (c.made != nullptr) {
        struct stat st {};
        const bool exists = lstat((d + "/" + c.made).c_str(), &st) == 0;
        EXPECT_EQ(exists, c.made_mode != 0);
        if (exists) {
            EXPECT_EQ(st.st_mode & 07777, c.made_mode);
            EXPECT_EQ(st.st_uid, 0u);
        }
    }
    if (c.said != nullptr) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    // Whatever it said names no part of root's configuration.
    EXPECT_EQ(r.err.find(outputto), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Chosen, InvokersChoice, ::testing::ValuesIn(chosen_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What a privileged program says goes to its invoker's stderr, and they
// choose its argv[0]: its diagnostics name the configuration's line and the
// reason, never root's text, and its records the executable's name.
TEST(PrivilegedDiagnostics, QuoteNoConfigurationAndTagByTheExecutable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make privileged programs";
    const kt::temp_dir dir;
    const std::string d = dir.path();
    struct statvfs fs {};
    ASSERT_EQ(statvfs(d.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << d << " is mounted nosuid";
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    const std::string probe = d + "/probe";
    std::filesystem::copy_file(KESTAV_PRIVILEGED_PROBE, probe);
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
    kt::datagram_receiver logger(d + "/log.sock", kt::datagram_receiver::draining);
    // Line 1's settings warn, line 2's destination and list too.
    kt::write_config("app=outputto=" + d + "/log.sock:level=hunter2:token=s3cret\nother=outputto=" +
                     d + "/hidden-dir/none.log:files=" + std::string(21 * 2, ',') + "\n");
    const kt::child_result r = kt::run_child([&] {
        alarm(30);
        if (setgroups(0, nullptr) != 0 || setgid(kt::other_uid) != 0 ||
            setuid(kt::other_uid) != 0) {
            return 125;
        }
        execl(probe.c_str(), "sshd", static_cast<char *>(nullptr));
        return 127;
    });
    kt::remove_config();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char *secret : {"hunter2", "token", "s3cret", "hidden-dir", "log.sock", "other"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
    }
    EXPECT_NE(r.err.find("\nload_config*** /tmp/kestav.conf line 1: unexpected setting"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/tmp/kestav.conf line 2: outputto=(not shown): directory (not shown) "
                         "does not exist"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/tmp/kestav.conf line 2: more than 20 items"), std::string::npos)
        << r.err;
    // Every diagnostic ends its line.
    EXPECT_EQ(r.err.empty() ? '\n' : r.err.back(), '\n') << r.err;
    const std::vector<std::string> got = logger.records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" probe["), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("sshd"), std::string::npos) << got[0];
}

}  // namespace
