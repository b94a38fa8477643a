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

enum class outcome { refused, loaded, failed };

struct hostile_case {
    const char *name;
    // Puts something at the configuration path; the log file to name is given.
    std::function<void(const std::string &log)> make;
    outcome expected;
    const char *reason = nullptr;  // for refused, and for failed: its line and why
    bool root_only = false;
};

std::string app_line(const std::string &log) { return "app=outputto=" + log + ":level=INFO\n"; }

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
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

class HostileConfig : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileConfig, PromptInitDocumentedOutcome) {
    const hostile_case &c = GetParam();
    if (c.root_only && geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    const kt::temp_dir dir;
    const std::string log = dir.file("app.log");
    c.make(log);
    if (::testing::Test::HasFatalFailure()) return;

    const auto start = std::chrono::steady_clock::now();
    const kt::child_result r = kt::run_child([] {
        alarm(alarm_seconds);
        if (kestav_init() != 0) return 1;
        alarm(0);
        const int n = _kestav("app.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "still here");
        kestav_uninit();
        return n > 0 ? 0 : 2;
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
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
    }
    // The log file is the only thing the library may have made, and only when it wrote.
    std::size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        entries += e.path() != log + ".conf";
    }
    EXPECT_EQ(entries, written ? 1u : 0u);
    if (written) {
        EXPECT_NE(kt::read_file(log).find(") app: still here\n"), std::string::npos);
    }
    std::printf("%s: %.2f s\n", c.name, seconds);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileConfig, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
