// kestav-check on files another user may have planted: it reads as the
// library reads (once, in pieces, in bounded memory), never reads nor shows
// what it refuses, cannot be made to hang by a file that turns into a FIFO,
// and shows what a NUL byte hides from the library.
#include "harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
constexpr uid_t nobody = 65534;

struct checker_run {
    int exit_code = -1;
    int signal = 0;
    long peak_rss_kb = 0;
    std::string out, err;
};

// The checker in a child under an alarm; with keep_output false its report
// goes to /dev/null (only its size and its memory matter then).
checker_run run_checker(std::vector<std::string> args, bool keep_output = true,
                        unsigned seconds = 30) {
    char out_name[] = "/tmp/kestav-check-out-XXXXXX";
    char err_name[] = "/tmp/kestav-check-err-XXXXXX";
    const int out = keep_output ? mkstemp(out_name) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = mkstemp(err_name);
    if (out < 0 || err < 0) std::abort();
    std::vector<char *> argv{const_cast<char *>(KESTAV_CHECK)};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        alarm(seconds);  // kept across exec: a hang ends as SIGALRM
        // AddressSanitizer holds freed memory back for a while: its peak would
        // grow with the number of lines, not with what the checker keeps.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string options = (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
        execv(KESTAV_CHECK, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    close(out);
    close(err);
    checker_run r;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.peak_rss_kb = usage.ru_maxrss;
    if (keep_output) {
        r.out = kt::read_file(out_name);
        std::remove(out_name);
    }
    r.err = kt::read_file(err_name);
    std::remove(err_name);
    return r;
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What the library says when it loads /tmp/kestav.conf.
std::string library_says() {
    return kt::run_child([] {
               kestav_init();
               return 0;
           })
        .err;
}

// ---- refused files -------------------------------------------------------------

constexpr const char *secret = "app=outputto=/var/lib/secret-destination";

struct refused_case {
    const char *name;
    // Puts a file holding `secret` at or behind the configuration path;
    // returns the file itself, which must not be read.
    std::function<std::string(const std::string &dir)> make;
    const char *refusal;
};

const refused_case refused_cases[] = {
    {"WritableByOthers",
     [](const std::string &) {
         write_file(kt::config_path, std::string(secret) + "\n", 0666);
         return std::string(kt::config_path);
     },
     "is writable by others"},
    {"OwnedByAnotherUser",
     [](const std::string &) {
         write_file(kt::config_path, std::string(secret) + "\n");
         EXPECT_EQ(chown(kt::config_path, nobody, nobody), 0);
         return std::string(kt::config_path);
     },
     "is owned by another user"},
    // Root's private file, named by another user's link: root's checker may
    // read it, but must not show it.
    {"RootsPrivateFileThroughAnotherUsersLink",
     [](const std::string &dir) {
         const std::string target = dir + "/private";
         write_file(target, std::string(secret) + "\n", 0600);
         EXPECT_EQ(symlink(target.c_str(), kt::config_path), 0);
         EXPECT_EQ(lchown(kt::config_path, nobody, nobody), 0);
         return target;
     },
     "is a link owned by another user"},
    {"RootsPrivateFileThroughAnotherUsersDirectoryLink",
     [](const std::string &dir) {
         EXPECT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
         const std::string target = dir + "/real/private";
         write_file(target, std::string(secret) + "\n", 0600);
         EXPECT_EQ(symlink((dir + "/real").c_str(), (dir + "/d").c_str()), 0);
         EXPECT_EQ(lchown((dir + "/d").c_str(), nobody, nobody), 0);
         EXPECT_EQ(symlink((dir + "/d/private").c_str(), kt::config_path), 0);
         return target;
     },
     "is reached through a link owned by another user"},
    {"HardLinked",
     [](const std::string &dir) {
         write_file(kt::config_path, std::string(secret) + "\n");
         EXPECT_EQ(link(kt::config_path, (dir + "/second-name").c_str()), 0);
         return std::string(kt::config_path);
     },
     "has more than one hard link"},
    // Sparse, 8 GB: reading it would take long and showing it could not end well.
    {"HugeAndOwnedByAnotherUser",
     [](const std::string &) {
         write_file(kt::config_path, std::string(secret) + "\n");
         EXPECT_EQ(truncate(kt::config_path, 8LL << 30), 0);
         EXPECT_EQ(chown(kt::config_path, nobody, nobody), 0);
         return std::string(kt::config_path);
     },
     "is owned by another user"},
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class RefusedFile : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedFile, IsNeitherReadNorShown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and links away";
    const refused_case &c = GetParam();
    kt::temp_dir dir;
    kt::remove_config();
    const std::string file = c.make(dir.path());
    if (HasFailure()) return;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_ACCESS), 0);

    const checker_run text = run_checker({});
    const checker_run as_json = run_checker({"--json"});
    const std::string library = library_says();
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    const int read_errno = errno;
    close(watch);
    kt::remove_config();

    EXPECT_EQ(got, -1) << "the refused file was read";
    EXPECT_EQ(read_errno, EAGAIN);
    EXPECT_EQ(library,
              std::string("\nload_config*** /tmp/kestav.conf ") + c.refusal + ", ignoring it\n");
    for (const checker_run *r : {&text, &as_json}) {
        EXPECT_EQ(r->signal, 0);
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->out.find("secret-destination"), std::string::npos) << r->out;
        EXPECT_LT(r->peak_rss_kb, 64 * 1024);
    }
    EXPECT_NE(text.out.find(std::string("refused: the file ") + c.refusal), std::string::npos)
        << text.out;
    const json report = json::parse(as_json.out);
    EXPECT_EQ(report["verdict"]["refusal"], c.refusal);
    EXPECT_EQ(report["lines"], json::array());
    EXPECT_FALSE(report["loads"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFile, ::testing::ValuesIn(refused_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// stat, then fopen, hung on a path that became a FIFO in between: the
// checker opens as the library does, without blocking, and judges what it
// opened.
TEST(CheckerHostile, APathFlippingBetweenAFileAndAFifoNeverHangs) {
    kt::temp_dir dir;
    const std::string other = dir.file("other");
    kt::remove_config();
    write_file(kt::config_path, "a=level=INFO\n", 0666);  // refused: read by nobody
    ASSERT_EQ(mkfifo(other.c_str(), 0644), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            if (renameat2(AT_FDCWD, kt::config_path, AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
                return;
        }
    });
    int hung = 0, runs = 0;
    for (; runs < 40 && hung == 0; ++runs) {
        const checker_run r = run_checker({}, true, 3);
        hung += r.signal == SIGALRM;
        EXPECT_EQ(r.exit_code, r.signal == 0 ? 1 : -1) << r.out << r.err;
    }
    stop = true;
    flipper.join();
    kt::remove_config();
    EXPECT_EQ(hung, 0) << "hung in run " << runs;
}

// ---- memory and reading ---------------------------------------------------------

// A file of `megabytes` MB of comment lines and a module line at the end.
void write_comment_file(const std::string &path, int megabytes) {
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += "#" + std::string(1000, 'c') + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < megabytes; ++i) {
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    const std::string tail = "app=level=INFO\n";
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int big_megabytes = 20;  // a sanitized checker reads ten times slower
#else
constexpr int big_megabytes = 100;
#endif

// Peak memory does not grow with the file: the report of 100 MB of comments,
// text or JSON, takes what the report of a short file takes, give or take
// the stdio buffers.
TEST(CheckerHostile, MemoryDoesNotGrowWithTheFile) {
    kt::temp_dir dir;
    const std::string small = dir.file("small.conf"), big = dir.file("big.conf");
    write_comment_file(small, 0);
    write_comment_file(big, big_megabytes);
    for (const bool json_report : {false, true}) {
        SCOPED_TRACE(json_report ? "--json" : "text");
        const auto args = [&](const std::string &file) {
            return json_report ? std::vector<std::string>{"--json", file}
                               : std::vector<std::string>{file};
        };
        const checker_run base = run_checker(args(small), false);
        const checker_run r = run_checker(args(big), false, 120);
        ASSERT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;  // read to the end: the module line loads
        EXPECT_LT(r.peak_rss_kb - base.peak_rss_kb, 16 * 1024)
            << "peak " << r.peak_rss_kb << " kB against " << base.peak_rss_kb << " kB";
        std::printf("%s: peak %ld kB for %d MB, %ld kB for one line\n",
                    json_report ? "json" : "text", r.peak_rss_kb, big_megabytes, base.peak_rss_kb);
    }
}

// The library stops reading after the 20th module line; the checker lists a
// few of the lines it never reads, and does not read a gigabyte more to do so.
TEST(CheckerHostile, WhatTheLibraryNeverReadsIsNotReadEither) {
    kt::temp_dir dir;
    const std::string file = dir.file("rows.conf");
    std::string rows;
    for (int i = 0; i < 20; ++i) rows += "m" + std::to_string(i) + "=level=INFO\n";
    write_file(file, rows + "tail=1\n");
    ASSERT_EQ(truncate(file.c_str(), 1LL << 30), 0);  // a hole of NUL bytes, no newline
    const checker_run r = run_checker({"--json", file}, true, 20);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LT(r.peak_rss_kb, 64 * 1024);
    const json report = json::parse(r.out);
    EXPECT_EQ(report["module_count"], 20);
    ASSERT_GE(report["lines"].size(), 22u);
    EXPECT_EQ(report["lines"][20]["kind"], "never_read");
    EXPECT_EQ(report["lines"][20]["text"], "tail=1");
    EXPECT_EQ(report["lines"][21]["kind"], "never_read");
    EXPECT_LT(r.out.size(), 1u << 20);
}

// ---- NUL bytes -------------------------------------------------------------------

struct nul_case {
    const char *name;
    std::string conf;
    std::string seen;     // the line's text as the library uses it
    std::string ignored;  // what the library ignores, from the NUL on
};

const nul_case nul_cases[] = {
    {"InASetting", std::string("app=outputto=/dev/stdout\0:level=CRIT\n", 38),
     "app=outputto=/dev/stdout", std::string("\0:level=CRIT", 12)},
    {"AtTheStart", std::string("\0app=level=INFO\n", 16), "", std::string("\0app=level=INFO", 15)},
    {"InAComment", std::string("#x\0\0y\napp=\n", 11), "#x", std::string("\0\0y", 3)},
};

TEST(CheckerHostile, ShowsANulByteAndWhatTheLibraryIgnoresAfterIt) {
    for (const nul_case &c : nul_cases) {
        SCOPED_TRACE(c.name);
        kt::write_config(c.conf);
        const checker_run as_json = run_checker({"--json"});
        const checker_run text = run_checker({});
        const json line = json::parse(as_json.out)["lines"][0];
        EXPECT_EQ(line["text"], c.seen);
        EXPECT_EQ(line["ignored"], c.ignored);
        std::string escaped;
        for (char ch : c.ignored) {
            if (ch == '\0') {
                escaped += "\\x00";
            } else {
                escaped += ch;
            }
        }
        EXPECT_NE(text.out.find(escaped), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("NUL"), std::string::npos) << text.out;
    }
    // A line without a NUL has nothing ignored.
    kt::write_config("app=level=INFO\n");
    EXPECT_TRUE(json::parse(run_checker({"--json"}).out)["lines"][0]["ignored"].is_null());
    kt::remove_config();
}

}  // namespace
