// Whatever sits at the configuration path, kestav_init comes back promptly
// and the outcome is the documented one: refused or failed (each with its
// one-line reason), or loaded.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// Time allowed for kestav_init before the child is killed as hung; the 100 MB
// file takes well under a second even under the sanitizers.
constexpr unsigned alarm_seconds = 30;
constexpr uid_t nobody = 65534;

std::string refusal(const char *why) {
    return std::string("\nload_config*** /tmp/kestav.conf ") + why + ", ignoring it\n";
}

// The perror form: the path cannot be opened at all.
std::string unreadable(const char *why) {
    return std::string("\nload_config*** /tmp/kestav.conf: ") + why + "\n";
}

std::string failure(const char *where_why) {
    return std::string("\nload_config*** /tmp/kestav.conf ") + where_why +
           "; logging is off until the file loads\n";
}

void write_file(const std::string &path, std::string_view text, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

enum class outcome { refused, loaded, failed, unreadable };

struct hostile_case {
    const char *name;
    // Puts something at the configuration path; the log file to name is given.
    std::function<void(const std::string &log)> make;
    outcome expected;
    const char *reason = nullptr;  // for refused, and for failed: its line and why
    bool root_only = false;
    gid_t egid = 0;  // when not 0, the effective group of the loading process
};

std::string app_line(const std::string &log) { return "app=outputto=" + log + ":level=INFO\n"; }

// The directory of the log file: where a case keeps what it links to.
std::string dir_of(const std::string &log) { return log.substr(0, log.rfind('/')); }

// A command run as uid and gid 65534, with no supplementary group.
void as_nobody(const std::string &command) {
    ASSERT_EQ(std::system(
                  ("setpriv --reuid=65534 --regid=65534 --clear-groups -- " + command).c_str()),
              0)
        << command;
}

// A configuration of root's own in the log's directory, mode 0644.
std::string roots_file(const std::string &log, const std::string &name, const std::string &text) {
    const std::string path = dir_of(log) + "/" + name;
    write_file(path, text);
    return path;
}

// A link of the effective user's, or given to owner.
void make_link(const std::string &target, const std::string &link, uid_t owner = geteuid()) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    if (owner != geteuid()) {
        ASSERT_EQ(lchown(link.c_str(), owner, owner), 0) << link;
    }
}

// The configuration path reached through `links` symbolic links in all: a
// chain of links to links whose last one names the file through a linked
// directory, which counts as a link too, as the kernel counts it.
void link_chain(const std::string &log, int links) {
    const std::string d = dir_of(log);
    ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
    roots_file(log, "real/kestav.conf", app_line(log));
    make_link("real", d + "/dl");
    std::string next = d + "/dl/kestav.conf";
    for (int i = links - 2; i > 0; --i) {
        const std::string link = d + "/l" + std::to_string(i);
        make_link(next, link);
        next = link;
    }
    make_link(next, kt::config_path);
}

// Pseudo-random bytes, NULs and newlines included, the same on every run.
std::string garbage(std::size_t size) {
    std::string g(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : g) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x % 7 == 0 ? 0 : x % 13 == 0 ? '\n' : x >> 24);
    }
    return g;
}

const hostile_case cases[] = {
    {"Fifo", [](const std::string &) { mkfifo(kt::config_path, 0644); }, outcome::refused,
     "is not a regular file"},
    {"SymlinkToDevZero", [](const std::string &) { symlink("/dev/zero", kt::config_path); },
     outcome::refused, "is not a regular file"},
    {"SymlinkToDevUrandom", [](const std::string &) { symlink("/dev/urandom", kt::config_path); },
     outcome::refused, "is not a regular file"},
    {"Directory", [](const std::string &) { mkdir(kt::config_path, 0755); }, outcome::refused,
     "is not a regular file"},
    {"WorldWritable",
     [](const std::string &log) { write_file(kt::config_path, app_line(log), 0666); },
     outcome::refused, "is writable by others"},
    {"GroupWritable",
     [](const std::string &log) { write_file(kt::config_path, app_line(log), 0664); },
     outcome::loaded},
    {"OwnedByAnotherUser",
     [](const std::string &log) {
         write_file(kt::config_path, app_line(log));
         ASSERT_EQ(chown(kt::config_path, nobody, nobody), 0);
     },
     outcome::refused, "is owned by another user", true},
    {"SymlinkToOwnRegularFile",
     [](const std::string &log) {
         const std::string target = log + ".conf";
         write_file(target, app_line(log));
         symlink(target.c_str(), kt::config_path);
     },
     outcome::loaded},
    {"HundredMegabytesOfComments",
     [](const std::string &log) {
         std::string chunk;
         while (chunk.size() < (1u << 20))
             chunk += (chunk.size() % 2 ? "#" : ";") + std::string(998, 'c') + "\n";
         const int fd = open(kt::config_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         for (int i = 0; i < 100; ++i)
             ASSERT_EQ(write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
         const std::string tail = app_line(log);
         ASSERT_EQ(write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
         close(fd);
     },
     outcome::loaded},
    {"BinaryGarbage",
     [](const std::string &log) {
         write_file(kt::config_path, garbage(1 << 20) + "\n" + app_line(log));
     },
     outcome::failed, "line 1: no '='"},
    // Texts end at a NUL: what follows it on the line is never seen.
    {"NulHidesRestOfLine",
     [](const std::string &log) {
         write_file(kt::config_path, "app=outputto=" + log + "\0:level=CRIT\n"s);
     },
     outcome::loaded},
    {"NulStartsALine",
     [](const std::string &log) {
         write_file(kt::config_path, std::string("\0x=\n", 4) + app_line(log));
     },
     outcome::failed, "line 1: empty line"},
    // Read in pieces: the pieces after the first have no '=' and fail the load.
    {"MillionCharacterLine",
     [](const std::string &log) {
         write_file(kt::config_path, "#" + std::string(1000000, 'x') + "\n" + app_line(log));
     },
     outcome::failed, "line 1: no '='"},
    // A second name for the file: whoever made it chose where the file is found.
    {"HardLinked",
     [](const std::string &log) {
         write_file(kt::config_path, app_line(log));
         ASSERT_EQ(link(kt::config_path, (log + ".second-name").c_str()), 0);
     },
     outcome::refused, "has more than one hard link"},
    // Root's file that another user may write through its group (as
    // /var/log/wtmp is root:utmp 0664), hard-linked by that user.
    {"HardLinkedByAnotherUser",
     [](const std::string &log) {
         const std::string target = roots_file(log, "shared", app_line(log));
         ASSERT_EQ(chown(target.c_str(), 0, nobody), 0);
         ASSERT_EQ(chmod(target.c_str(), 0664), 0);
         ASSERT_EQ(chmod(dir_of(log).c_str(), 0755), 0);
         as_nobody("ln " + target + " " + kt::config_path);
     },
     outcome::refused, "has more than one hard link", true},
    {"WritableByAnotherGroup",
     [](const std::string &log) {
         write_file(kt::config_path, app_line(log), 0664);
         ASSERT_EQ(chown(kt::config_path, 0, nobody), 0);
     },
     outcome::refused, "is writable by another group", true},
    {"WritableByTheEffectiveGroup",
     [](const std::string &log) {
         write_file(kt::config_path, app_line(log), 0664);
         ASSERT_EQ(chown(kt::config_path, 0, nobody), 0);
     },
     outcome::loaded, nullptr, true, nobody},
    // Every link on the way counts, those that stand for directories too.
    {"LinkedDirectoryOwnedByAnotherUser",
     [](const std::string &log) {
         const std::string d = dir_of(log);
         ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
         roots_file(log, "real/kestav.conf", app_line(log));
         make_link(d + "/real", d + "/planted", nobody);
         make_link(d + "/planted/kestav.conf", kt::config_path);
     },
     outcome::refused, "is reached through a link owned by another user", true},
    {"LinkedDirectoryOfOurOwn",
     [](const std::string &log) {
         const std::string d = dir_of(log);
         ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
         roots_file(log, "real/kestav.conf", app_line(log));
         make_link("real", d + "/dl");
         make_link(d + "/dl/kestav.conf", kt::config_path);
     },
     outcome::loaded},
    // ".." after a linked directory is the parent of the link's target, as
    // the kernel resolves it: here a/, not the directory holding the link.
    {"DotDotAfterALinkedDirectory",
     [](const std::string &log) {
         const std::string d = dir_of(log);
         ASSERT_EQ(mkdir((d + "/a").c_str(), 0755), 0);
         ASSERT_EQ(mkdir((d + "/a/b").c_str(), 0755), 0);
         roots_file(log, "a/real.conf", app_line(log));
         roots_file(log, "real.conf", "broken\n");
         make_link("a/b", d + "/sub");
         make_link(d + "/sub/../real.conf", kt::config_path);
     },
     outcome::loaded},
    {"FortyLinks", [](const std::string &log) { link_chain(log, 40); }, outcome::loaded},
    {"FortyOneLinks", [](const std::string &log) { link_chain(log, 41); }, outcome::unreadable,
     "Too many levels of symbolic links"},
    {"LinkToItself", [](const std::string &) { make_link(kt::config_path, kt::config_path); },
     outcome::unreadable, "Too many levels of symbolic links"},
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

class HostileConfig : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileConfig, PromptInitDocumentedOutcome) {
    const hostile_case &c = GetParam();
    if (c.root_only && geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    const kt::temp_dir dir;
    const std::string log = dir.file("app.log");
    std::error_code ec;
    std::filesystem::remove(kt::config_path, ec);
    c.make(log);
    if (::testing::Test::HasFatalFailure()) return;
    std::set<std::filesystem::path> made;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) made.insert(e.path());

    const auto start = std::chrono::steady_clock::now();
    const kt::child_result r = kt::run_child([&c] {
        if (c.egid != 0 && setegid(c.egid) != 0) return 3;
        alarm(alarm_seconds);
        if (kestav_init() != 0) return 1;
        alarm(0);
        const int n = _kestav("app.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "still here");
        kestav_uninit();
        return n > 0 ? 0 : 2;
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(kt::config_path, ec);

    ASSERT_NE(r.signal, SIGALRM) << "kestav_init hung";
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    const bool written = r.exit_code == 0;
    EXPECT_NE(r.exit_code, 1) << "kestav_init failed";
    switch (c.expected) {
    case outcome::refused:
        EXPECT_EQ(r.err, refusal(c.reason));
        EXPECT_FALSE(written);
        break;
    case outcome::loaded:
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(written);
        break;
    case outcome::failed:
        EXPECT_EQ(r.err, failure(c.reason));
        EXPECT_FALSE(written);
        break;
    case outcome::unreadable:
        EXPECT_EQ(r.err, unreadable(c.reason));
        EXPECT_FALSE(written);
        break;
    }
    // The log file is the only thing the library may have made, and only when it wrote.
    std::set<std::filesystem::path> new_entries;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        if (made.count(e.path()) == 0) new_entries.insert(e.path());
    }
    EXPECT_EQ(new_entries,
              written ? std::set<std::filesystem::path>{log} : std::set<std::filesystem::path>{});
    if (written) {
        EXPECT_NE(kt::read_file(log).find(") app: still here\n"), std::string::npos);
    }
    std::printf("%s: %.2f s\n", c.name, seconds);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileConfig, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
