// A set-group-ID program run by another user (so with AT_SECURE) trusts only
// a configuration that root owns and that only root can change, reached
// through links owned by root: the user who runs it must not steer where it
// writes with its extra group.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Puts each configuration in place, runs one probe program against it and judges the outcome from
// the probe's output, its stderr and the log file. The probe is copied into a fresh directory and
// given program_group and the set-group-ID bit; a child then becomes uid and gid 65534 and
// executes it. The cases share the fixed kt::config_path, so each run removes that file before and
// after.
constexpr uid_t nobody = 65534;
constexpr gid_t program_group = 12345;  // the group the copy runs with

struct privileged_case {
    const char *name;
    // Puts the configuration in place, naming log, in dir.
    std::function<void(const std::string &dir, const std::string &log)> make;
    // Compared exactly, as the part of the stderr line between the path and ", ignoring it".
    const char *refusal;  // nullptr: the line is written
};

void write_file(const std::string &path, const std::string &text, uid_t owner, gid_t group,
                mode_t mode) {
    // O_EXCL fails on an existing path, even a dangling link, so a leftover is never reused.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    // Set explicitly because the umask could strip the group write bit from 0664, the very thing
    // two cases depend on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string app_line(const std::string &log) { return "app=outputto=" + log + "\n"; }

const privileged_case cases[] = {
    {"RootsFile",
     [](const std::string &, const std::string &log) {
         write_file(kt::config_path, app_line(log), 0, 0, 0644);
     },
     nullptr},
    {"FileOfTheInvokingUser",
     [](const std::string &, const std::string &log) {
         write_file(kt::config_path, app_line(log), nobody, nobody, 0644);
     },
     "is not owned by root (the program runs privileged)"},
    {"LinkOfTheInvokingUser",
     [](const std::string &dir, const std::string &log) {
         const std::string target = dir + "/roots.conf";
         write_file(target, app_line(log), 0, 0, 0644);
         ASSERT_EQ(symlink(target.c_str(), kt::config_path), 0);
         // lchown changes the link itself; the target stays root's with 0644, so the link's owner
         // is the sole ground for refusal.
         ASSERT_EQ(lchown(kt::config_path, nobody, nobody), 0);
     },
     "is reached through a link not owned by root (the program runs privileged)"},
    {"WritableByTheInvokingUsersGroup",
     [](const std::string &, const std::string &log) {
         write_file(kt::config_path, app_line(log), 0, nobody, 0664);
     },
     "is writable by another group"},
    {"WritableByTheProgramsGroup",
     [](const std::string &, const std::string &log) {
         write_file(kt::config_path, app_line(log), 0, program_group, 0664);
     },
     "is writable by a group other than root's (the program runs privileged)"},
};

void PrintTo(const privileged_case &c, std::ostream *os) { *os << c.name; }

class PrivilegedProgram : public ::testing::TestWithParam<privileged_case> {};

TEST_P(PrivilegedProgram, TrustsOnlyWhatRootControls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-group-ID program";
    const privileged_case &c = GetParam();
    const kt::temp_dir dir;
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " is mounted nosuid";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    const std::string probe = dir.file("probe");
    std::filesystem::copy_file(KESTAV_PRIVILEGED_PROBE, probe);
    ASSERT_EQ(chown(probe.c_str(), 0, program_group), 0);
    ASSERT_EQ(chmod(probe.c_str(), 02755), 0);

    // root's and writable by all: the privileged program trusts no file it
    // made for the user who runs it.
    const std::string log = dir.file("app.log");
    write_file(log, "", 0, 0, 0666);
    if (HasFatalFailure()) return;
    kt::remove_config();
    c.make(dir.path(), log);
    if (HasFatalFailure()) return;
    const kt::child_result r = kt::run_child([&] {
        alarm(30);
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "--", probe.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    kt::remove_config();

    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (c.refusal == nullptr) {
        EXPECT_EQ(r.out, "secure 1 init 0 wrote 1\n");
        EXPECT_EQ(r.err, "");
        EXPECT_NE(kt::read_file(log).find(") app: privileged line\n"), std::string::npos);
    } else {
        EXPECT_EQ(r.out, "secure 1 init 0 wrote 0\n");
        EXPECT_EQ(r.err, std::string("\nload_config*** /tmp/kestav.conf ") + c.refusal +
                             ", ignoring it\n");
        EXPECT_EQ(kt::read_file(log), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PrivilegedProgram, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
