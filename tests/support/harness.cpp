/*
 * Runs scenarios in forked children and turns what they did into text that a test can compare
 * exactly. run_child sends the child's stdout and stderr to temporary files and reads them back
 * after the wait; exited_0_with then masks the time stamps and shows the first difference in each
 * stream. A gtest environment moves any existing configuration file aside under a lock before the
 * tests and puts it back afterwards, while write_config and remove_config change that path in
 * between. The remaining helpers build expected texts, read the case directories, and provide
 * scratch directories and a second user.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kt {

namespace {

// mkstemp creates the file, which reserves the name; the descriptor is closed because callers open
// the file again by name. Removing it is left to the caller.
std::string temp_file() {
    char name[] = "/tmp/kestav-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return name;
}

// Holds the configuration path for the whole test program: a lock that also
// keeps out test programs of other build trees, and the file that was there
// before, put back at the end.
class config_guard : public ::testing::Environment {
public:
    void SetUp() override {
        // The lock is on a file of its own, since the configuration file is replaced by rename and
        // a lock on it would stay with the old inode. O_CLOEXEC keeps commands started through
        // popen from holding the lock.
        lock_fd_ = open("/tmp/kestav.conf.test-lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) std::abort();
        backup_ = std::string(config_path) + ".saved." + std::to_string(getpid());
        // The rename fails when there is no file to save; had_file_ is then false and TearDown
        // just deletes what the tests left.
        had_file_ = rename(config_path, backup_.c_str()) == 0;
    }
    void TearDown() override {
        // The old file goes back before the descriptor is closed: closing releases the lock, and a
        // waiting test program would then start moving files at the same path.
        std::remove(config_path);
        if (had_file_) rename(backup_.c_str(), config_path);
        if (lock_fd_ >= 0) close(lock_fd_);
    }

private:
    int lock_fd_ = -1;
    bool had_file_ = false;
    std::string backup_;
};

// The initialiser runs before main, so the environment is registered by the time the tests start.
// gtest owns the object and deletes it.
const auto *const registered = ::testing::AddGlobalTestEnvironment(new config_guard);

}  // namespace

bool child_exits_0(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, so the loop ends on an exit, an
    // error or the deadline.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the deadline done is still 0. The second, blocking waitpid collects the killed child,
    // so that no zombie remains.
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

child_result run_child(const std::function<int()> &body) {
    // Files hold any amount of output without a reader, so the parent can wait for the child first
    // and read afterwards; with pipes a full buffer would block the child.
    const std::string out_path = temp_file();
    const std::string err_path = temp_file();
    // Text still buffered at the fork would be copied into the child, whose own flush would then
    // write it into the captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        // A child that cannot redirect its streams exits with 127 before body runs.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        close(out);
        close(err);
        const int code = body();
        // _exit skips exit handlers and static destructors, which belong to the parent's copy of
        // the program, but it skips the stdio flush too, so that is done by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What does not apply keeps its default: a child killed by SIGKILL gives exit_code -1 and
    // signal 9, one that returns 3 gives exit_code 3 and signal 0.
    child_result r;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

void write_config(std::string_view text) {
    const std::string tmp = std::string(config_path) + ".new." + std::to_string(getpid());
    {
        // The inner scope closes the stream, and so flushes it, before the rename makes the file
        // visible under its final name.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!f) std::abort();
    }
    // The umask may have removed permission bits when the file was created, so the mode is set
    // explicitly.
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), config_path) != 0) std::abort();
}

void remove_config() { std::remove(config_path); }

std::string output_of(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        if (pclose(p) != 0) out += "\n(failed)";
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so callers that must tell the two apart
// check for the file first.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

// The stamp is one of the local times of the last seconds, as the library
// formats them: compared as text, so that no date (a clock change, an hour
// that occurs twice) makes it ambiguous, as converting it back with mktime would.
bool stamp_is_now(std::string_view s) {
    const std::time_t now = std::time(nullptr);
    // Seven seconds are tried: at 12:00:10 the stamps from 12:00:05 to 12:00:11 match.
    for (std::time_t t = now + 1; t >= now - 5; --t) {
        struct tm local;
        char text[32];
        // 19 is the length of "MM/DD/YYYY hh:mm:ss"; strftime returns 0 if the text does not fit.
        if (localtime_r(&t, &local) != nullptr &&
            std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local) == 19 && s == text) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string missing_directory_said(int line_no, const std::string &path) {
    return "\nload_config*** /tmp/kestav.conf line " + std::to_string(line_no) +
           ": outputto=" + path + ": directory " + path.substr(0, path.rfind('/')) +
           " does not exist: every message is dropped\n";
}

std::string relative_destination_said(int line_no, const std::string &path) {
    return "\nload_config*** /tmp/kestav.conf line " + std::to_string(line_no) +
           ": outputto=" + path +
           ": relative path: the file is looked for from the working directory of the moment "
           "(under systemd, /)\n";
}

std::string log_line(const char *level, const char *file, int line, const char *module,
                     const char *submodule, std::string_view message) {
    // For example, INFO, "a.c", 7, "net", "tcp" and "up" give "[stamp] INFO:(a.c,7) net.tcp: up"
    // and a newline. A null level or file is written as "(null)", but module must not be null.
    std::string s = "[stamp] ";
    s += level ? level : "(null)";
    s += ":(";
    s += file ? file : "(null)";
    s += "," + std::to_string(line) + ") " + module;
    if (submodule) s += std::string(".") + submodule;
    s += ": ";
    s += message;
    s += "\n";
    return s;
}

std::string mask_stamps(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // nl moves past the newline so that it is copied with its line; a last line without one
        // runs to the end of the text.
        nl = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(start, nl - start);
        // The brackets and the 19 characters between them make 21 bytes. The size is tested first
        // because line[20] must exist.
        if (line.size() >= 21 && line[0] == '[' && line[20] == ']' &&
            stamp_is_now(line.substr(1, 19))) {
            out += "[stamp]";
            line.remove_prefix(21);
        }
        out += line;
        start = nl;
    }
    return out;
}

namespace {

// Where a and b first differ, with some bytes around it, escaped.
std::string difference(std::string_view want, std::string_view got) {
    // When one text is a prefix of the other, mismatch stops at the shorter one's end: "ab"
    // against "abc" gives 2.
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin());
    // The excerpt starts up to 40 bytes early and spans at most 120: a difference at byte 100
    // shows bytes 60 to 179.
    const std::size_t from = at < 40 ? 0 : at - 40;
    const auto shown = [from](std::string_view s) {
        std::string out = "\"";
        for (const char c : s.substr(std::min(from, s.size()), 120)) {
            // Where char is signed, a byte such as 0xe9 is negative and would print as ffffffe9
            // without this conversion.
            const auto u = static_cast<unsigned char>(c);
            if (c == '\n') {
                out += "\\n";
            } else if (c == '"' || c == '\\') {
                out += std::string("\\") + c;
            } else if (u < 0x20 || u >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", u);
                out += hex;
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    return "first difference at byte " + std::to_string(at) + " (of " +
           std::to_string(want.size()) + " expected, " + std::to_string(got.size()) +
           " written); from byte " + std::to_string(from) + ":\n      expected " + shown(want) +
           "\n      written  " + shown(got);
}

}  // namespace

::testing::AssertionResult exited_0_with(const child_result &r, std::string_view out,
                                         std::string_view err) {
    const std::string got_out = mask_stamps(r.out);
    const std::string got_err = mask_stamps(r.err);
    // A child that died of a signal has exit_code -1, so matching output alone does not let it
    // pass.
    if (r.exit_code == 0 && got_out == out && got_err == err) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (r.exit_code != 0) {
        failure << "\n  the child "
                << (r.signal ? "died of signal " + std::to_string(r.signal)
                             : "exited with " + std::to_string(r.exit_code));
    }
    if (got_out != out) failure << "\n  stdout: " << difference(out, got_out);
    if (got_err != err) failure << "\n  stderr: " << difference(err, got_err);
    return failure;
}

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // '|' separates the columns and the backslash starts an escape, so both are escaped
        // themselves: "a|b" becomes "a\x7cb".
        if (u < 0x20 || u >= 0x7f || c == '\\' || c == '|') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string list_text(const string_list *list) {
    if (list == nullptr) return "-";
    std::string s = std::to_string(list->count) + ":";
    // A null list gives "-" and an empty one "0:". The count is printed as stored, but the loop
    // stops at the last slot, so a count too large is shown without reading beyond items.
    for (int i = 0; i < list->count && i < KESTAV_MAX_STRINGS; ++i) {
        s += (i ? "," : "") + escaped(list->items[i]);
    }
    return s;
}

}  // namespace

std::string table_text(bool loaded, const module_entry *rows, const std::string *facts, int count) {
    // When off, rows and facts are not read; otherwise both must have count elements.
    if (!loaded) return "off\n";
    std::string s = "rows " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        const module_entry &e = rows[i];
        s += escaped(e.name) + "|" + (e.outputto ? escaped(e.outputto) : "-") + "|" +
             std::to_string(e.level) + "|" + list_text(e.modules) + "|" + list_text(e.files) + "|" +
             facts[i] + "\n";
    }
    return s;
}

std::vector<config_case> config_cases() {
    namespace fs = std::filesystem;
    std::vector<config_case> cases;
    std::error_code ec;
    // With the error_code form a missing directory does not throw but gives an empty range, which
    // ends in the placeholder case below.
    for (const fs::directory_entry &dir : fs::directory_iterator(KESTAV_CONFIG_CASES, ec)) {
        if (!dir.is_directory()) continue;
        config_case c;
        c.name = dir.path().filename().string();
        for (const auto &[file, text] :
             {std::pair{"kestav.conf", &c.conf}, {"rows", &c.rows}, {"stderr", &c.err}}) {
            const fs::path path = dir.path() / file;
            if (fs::is_regular_file(path)) {
                *text = read_file(path.string());
            } else {
                // Missing files are collected, not fatal: a directory with just kestav.conf gets
                // "no rows, no stderr".
                c.problem += std::string(c.problem.empty() ? "" : ", ") + "no " + file;
            }
        }
        cases.push_back(std::move(c));
    }
    if (cases.empty())
        cases.push_back({"none", "", "", "", "no case directories in " KESTAV_CONFIG_CASES});
    // Directory iteration has no specified order; sorting keeps the order of the cases the same
    // between runs.
    std::sort(cases.begin(), cases.end(),
              [](const config_case &a, const config_case &b) { return a.name < b.name; });
    return cases;
}

std::string test_name(std::string_view name) {
    std::string s;
    // gtest accepts letters, digits and underscores in parameter names. "a-b" and "a.b" both
    // become "a_b", so case names must differ in more than punctuation.
    for (const char c : name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return s;
}

int leak_check() {
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable check returns nonzero on a leak and lets the process go on, so the caller
    // can turn it into an exit code.
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

bool as_other_user(const std::function<bool()> &what) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The groups go first: after setuid the process is no longer root and could not change
        // them. A failed step skips what and exits with 1.
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(other_uid) == 0 &&
                             setuid(other_uid) == 0;
        _exit(dropped && what() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// True when no directory from the root down to dir (made if missing, 0755)
// is writable by its group or by others.
bool private_directory(const std::string &dir) {
    if (dir.empty() || dir[0] != '/') return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error from create_directories shows here, as chmod fails on a missing directory. The call
    // also narrows a directory that already existed with a wider mode.
    if (chmod(dir.c_str(), 0755) != 0) return false;
    // Links are resolved first, so that the walk checks the real parents and not those of a link.
    const std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (ec) return false;
    for (std::filesystem::path p = real;; p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        // The root is its own parent, so the loop has to end here, after the root's mode was
        // checked too.
        if (p == p.root_path()) return true;
    }
}

}  // namespace

const std::string &private_base() {
    // The build tree first; a clone inside a shared directory such as /tmp
    // falls back to the user's home, or to /run for root.
    static const std::string base = [] {
        const char *home = std::getenv("HOME");
        const std::string candidates[] = {
            KESTAV_TEST_SCRATCH,
            geteuid() == 0
                ? std::string("/run/kestav-test-scratch")
                : std::string(home != nullptr ? home : "") + "/.cache/kestav-test-scratch",
        };
        // The search runs once, on the first call, and stops at the first candidate that passes,
        // so later ones are not created.
        for (const std::string &dir : candidates) {
            if (private_directory(dir)) return dir;
        }
        std::fprintf(stderr, "no directory outside those others may write to for the test\n");
        std::abort();
    }();
    return base;
}

temp_dir::temp_dir(const std::string &base) {
    std::string name = base + "/kestav-dir-XXXXXX";
    // mkdtemp replaces the X's in place, which is why name is a modifiable copy; the directory
    // gets mode 0700.
    if (mkdtemp(name.data()) == nullptr) std::abort();
    path_ = name;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, since an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kt
