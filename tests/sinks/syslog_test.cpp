// The system logger as a destination: a path that names a Unix datagram
// socket when the configuration loads, or one of the system logger's own
// paths, receives each line as one datagram in the form syslog(3) sends.
#include "datagram_receiver.h"
#include "harness.h"
#include "syslog_record.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
constexpr uid_t nobody = 65534;

// A call that cannot hand its line over gives up within this (the library
// waits at most 50 ms for a full queue).
constexpr auto prompt = 500ms;

bool is_root() { return geteuid() == 0; }

long proc_number(const char *path) {
    long value = -1;
    std::ifstream(path) >> value;
    return value;
}

// The descriptors of the process that are sockets.
std::set<int> socket_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const int fd = std::atoi(e->d_name);
        struct stat st;
        if (e->d_name[0] != '.' && fd != dirfd(d) && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            fds.insert(fd);
    }
    if (d != nullptr) closedir(d);
    return fds;
}

std::int32_t log_info(const char *module, const std::string &message) {
    return _kestav("x.c", 7, module, nullptr, KESTAV_LEVEL_INFO, "%s", message.c_str());
}

// ---------------------------------------------------------------------------
// The record, against what the C library's syslog(3) sends for the same text.

struct record_case {
    const char *name;
    std::uint32_t level;
    const char *file, *submodule, *message;
    int severity;      // the record's, facility user
    const char *body;  // the line from the level on, without its newline
};

const record_case record_cases[] = {
    {"Info", KESTAV_LEVEL_INFO, "socket.c", "tcp", "connection open", LOG_INFO,
     "INFO:(socket.c,212) net.tcp: connection open"},
    {"Debug", KESTAV_LEVEL_DEBUG, "rx.c", nullptr, "no sub-module", LOG_DEBUG,
     "DEBUG:(rx.c,212) net: no sub-module"},
    {"Error", KESTAV_LEVEL_ERROR, "main.c", "", "an empty sub-module", LOG_ERR,
     "ERROR:(main.c,212) net.: an empty sub-module"},
    {"Crit", KESTAV_LEVEL_CRIT, nullptr, "db", "100% [sure] <14>", LOG_CRIT,
     "CRIT:((null),212) net.db: 100% [sure] <14>"},
    // A level without a name is a notice.
    {"LevelZero", KESTAV_LEVEL_NONE, "z.c", nullptr, "none", LOG_NOTICE,
     "(null):(z.c,212) net: none"},
    {"LevelSeven", 7, "z.c", nullptr, "seven", LOG_NOTICE, "(null):(z.c,212) net: seven"},
    {"EmptyMessage", KESTAV_LEVEL_INFO, "e.c", nullptr, "", LOG_INFO, "INFO:(e.c,212) net: "},
    // One record, its continuation lines indented as in a file.
    {"InnerNewlines", KESTAV_LEVEL_ERROR, "n.c", nullptr, "first\nsecond\nthird", LOG_ERR,
     "ERROR:(n.c,212) net: first\n\tsecond\n\tthird"},
    {"NewlineInTheSubmodule", KESTAV_LEVEL_INFO, "s.c", "a\nb", "x", LOG_INFO,
     "INFO:(s.c,212) net.a\n\tb: x"},
    // Control characters written as in a file.
    {"ControlCharacters", KESTAV_LEVEL_INFO, "c\r.c", nullptr, "\x1b[2Kok\rCRIT\x7f", LOG_INFO,
     "INFO:(c\\x0d.c,212) net: \\x1b[2Kok\\x0dCRIT\\x7f"},
    {"C1ControlsAndBrokenUtf8", KESTAV_LEVEL_INFO, "c\xc2\x9b.c", nullptr,
     "\xc2\x9b"
     "2K\x9b"
     "1Gcaf\xc3\xa9 \xe2\x82",
     LOG_INFO, "INFO:(c\\xc2\\x9b.c,212) net: \\xc2\\x9b2K\\x9b1Gcaf\xc3\xa9 \\xe2\\x82"},
};

void PrintTo(const record_case &c, std::ostream *os) { *os << c.name; }

class SystemLoggerRecord : public ::testing::TestWithParam<record_case> {};

TEST_P(SystemLoggerRecord, IsWhatSyslog3SendsForTheSameText) {
    if (!is_root()) GTEST_SKIP() << "a private /dev/log needs root";
    const record_case &c = GetParam();
    kt::write_config("net=outputto=/dev/log\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kt::private_system_paths());
        kt::datagram_receiver logger("/dev/log", kt::datagram_receiver::queue_only);
        KT_REQUIRE(kestav_init() == 0);
        openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_USER);
        // Twice at most: the two records may fall on either side of a second.
        for (int attempt = 0;; ++attempt) {
            const std::int32_t n = _kestav(c.file, 212, "net", c.submodule, c.level, "%s",
                                           c.message);
            syslog(c.severity, "%s", c.body);
            const std::vector<std::string> got = logger.records(2 * (attempt + 1));
            KT_REQUIRE(got.size() == 2u * (attempt + 1));
            const std::string &ours = got[got.size() - 2], &theirs = got.back();
            KT_REQUIRE(n == static_cast<std::int32_t>(ours.size()));
            kt::syslog_record a, b;
            KT_REQUIRE(kt::parse_syslog_record(ours, a) && kt::parse_syslog_record(theirs, b));
            if (ours == theirs) break;
            if (a.stamp == b.stamp || attempt == 1) {
                std::fprintf(stderr, "ours:   %s\ntheirs: %s\n", ours.c_str(), theirs.c_str());
                return 1;
            }
        }
        closelog();
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

INSTANTIATE_TEST_SUITE_P(Levels, SystemLoggerRecord, ::testing::ValuesIn(record_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The record's time stamp is the local time as syslog(3) writes it ("%b %e
// %T" in the C locale), in each time zone the program switches to. Run
// again under faketime early in a month and a day (tests/CMakeLists.txt),
// for the padded day and the hour's leading zero.
TEST(SystemLoggerStamp, IsTheLocalTimeAsSyslogHasIt) {
    const kt::temp_dir dir;
    const std::string path = dir.file("stamp.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::queue_only);
        KT_REQUIRE(kestav_init() == 0);
        std::size_t sent = 0;
        for (const char *zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
            setenv("TZ", zone, 1);
            tzset();
            for (int attempt = 0;; ++attempt) {
                const std::time_t before = std::time(nullptr);
                KT_REQUIRE(log_info("app", zone) > 0);
                const std::vector<std::string> got = logger.records(++sent);
                KT_REQUIRE(got.size() == sent);
                kt::syslog_record rec;
                KT_REQUIRE(kt::parse_syslog_record(got.back(), rec));
                struct tm local;
                char want[32];
                KT_REQUIRE(localtime_r(&before, &local) != nullptr &&
                           std::strftime(want, sizeof want, "%b %e %H:%M:%S", &local) == 15);
                if (rec.stamp == want) break;
                // Once more when the second turned between the two readings.
                if (std::time(nullptr) == before || attempt == 1) {
                    std::fprintf(stderr, "%s: %s, not %s\n", zone, std::string(rec.stamp).c_str(),
                                 want);
                    return 1;
                }
            }
        }
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// ---------------------------------------------------------------------------
// A receiver that comes, goes and comes back.

struct path_case {
    const char *name;
    const char *path;    // nullptr: a socket in a private directory
    bool bound_at_load;  // the receiver is there when the configuration loads
    // What happens, in order: S start the receiver, X stop it and remove its
    // socket, K stop it and leave the socket file, + a line that must arrive,
    // - a line that must fail at once.
    const char *script;
};

const path_case path_cases[] = {
    {"DevLogBeforeTheLogger", "/dev/log", false, "-S+"},
    {"DevLogRestarted", "/dev/log", true, "+X-S+K--S+"},
    {"JournalPathMadeLater", "/run/systemd/journal/syslog", false, "--S+"},
    {"JournalDevLog", "/run/systemd/journal/dev-log", true, "+X-S+"},
    {"SocketPathRestarted", nullptr, true, "+X-S++K-S+"},
};

void PrintTo(const path_case &c, std::ostream *os) { *os << c.name; }

class SystemLoggerPath : public ::testing::TestWithParam<path_case> {};

TEST_P(SystemLoggerPath, LinesFailAtOnceWhileTheLoggerIsAwayAndResumeWhenItIsBack) {
    const path_case &c = GetParam();
    if (c.path != nullptr && !is_root()) GTEST_SKIP() << "a private " << c.path << " needs root";
    const kt::temp_dir dir;
    const std::string path = c.path != nullptr ? c.path : dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(c.path == nullptr || kt::private_system_paths());
        std::optional<kt::datagram_receiver> logger;
        const auto start_logger = [&] {
            // The journal's directory comes with the logger.
            if (path.starts_with("/run/")) {
                mkdir("/run/systemd", 0755);
                mkdir("/run/systemd/journal", 0755);
            }
            if (logger) logger->start();
            else logger.emplace(path, kt::datagram_receiver::draining);
        };
        if (c.bound_at_load) start_logger();
        KT_REQUIRE(kestav_init() == 0);
        std::size_t arrived = 0;
        int line = 0;
        for (const char *step = c.script; *step != '\0'; ++step) {
            switch (*step) {
            case 'S': start_logger(); break;
            case 'X': logger->stop(); break;
            case 'K': logger->stop(true); break;
            default: {
                const std::string message = "line " + std::to_string(++line);
                errno = EDOM;
                const auto start = clock_type::now();
                const std::int32_t n = log_info("app", message);
                const auto took = clock_type::now() - start;
                KT_REQUIRE(errno == EDOM);
                if (*step == '+') {
                    KT_REQUIRE(n > 0);
                    const std::vector<std::string> got = logger->records(arrived + 1);
                    KT_REQUIRE(got.size() == arrived + 1);
                    KT_REQUIRE(got.back().size() == static_cast<std::size_t>(n));
                    KT_REQUIRE(got.back().ends_with("]: INFO:(x.c,7) app: " + message));
                    ++arrived;
                } else {
                    KT_REQUIRE(n < 0);
                    KT_REQUIRE(took < prompt);
                    // Never a file in the socket's place.
                    struct stat st;
                    KT_REQUIRE(lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode));
                }
            }
            }
        }
        KT_REQUIRE(logger->quiet());
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    // The first line that fails is said, once: each script's finds no socket.
    EXPECT_TRUE(kt::exited_0_with(r, "",
                                  "\nwrite_to_system_logger*** module app: " + path +
                                      ": No such file or directory\n"));
}

INSTANTIATE_TEST_SUITE_P(Receivers, SystemLoggerPath, ::testing::ValuesIn(path_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A socket connected before the program enters a chroot keeps delivering in
// it, where the path no longer leads to the logger (as syslog(3)'s does).
TEST(SocketDestination, ConnectedBeforeAChrootKeepsDelivering) {
    if (!is_root()) GTEST_SKIP() << "chroot needs root";
    const kt::temp_dir dir, empty;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(log_info("app", "outside") > 0);
        KT_REQUIRE(chroot(empty.path().c_str()) == 0 && chdir("/") == 0);
        KT_REQUIRE(log_info("app", "inside") > 0);
        const std::vector<std::string> got = logger.records(2);
        KT_REQUIRE(got.size() == 2 && got[1].ends_with(": inside"));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// A program that confines itself right after kestav_init, before its first
// line (a daemon that chroots or drops privileges): the socket connected at
// load keeps delivering, where the path no longer leads to the logger.
struct confinement_case {
    const char *name;
    bool (*confine)(const std::string &empty_dir);
};

const confinement_case confinement_cases[] = {
    {"Chroot",
     [](const std::string &empty) { return chroot(empty.c_str()) == 0 && chdir("/") == 0; }},
    // The socket's directory is root's alone (0700).
    {"PrivilegeDrop",
     [](const std::string &) {
         return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
     }},
};

void PrintTo(const confinement_case &c, std::ostream *os) { *os << c.name; }

class ConnectedAtLoad : public ::testing::TestWithParam<confinement_case> {};

TEST_P(ConnectedAtLoad, KeepsDeliveringWhenTheProgramConfinesItselfBeforeItsFirstLine) {
    if (!is_root()) GTEST_SKIP() << "chroot and setuid need root";
    const confinement_case &c = GetParam();
    const kt::temp_dir dir, empty;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\nnamed=outputto=socket=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(chmod(dir.path().c_str(), 0700) == 0);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(c.confine(empty.path()));
        for (const char *module : {"app", "named", "app"}) KT_REQUIRE(log_info(module, module) > 0);
        const std::vector<std::string> got = logger.records(3);
        KT_REQUIRE(got.size() == 3 && got[0].ends_with(") app: app") &&
                   got[1].ends_with(") named: named") && got[2].ends_with(") app: app"));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

INSTANTIATE_TEST_SUITE_P(Confinements, ConnectedAtLoad, ::testing::ValuesIn(confinement_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A socket destination that nobody listens at is said on stderr, once after
// each load, as a file that cannot be opened is; its lines fail at once.
struct unreachable_case {
    const char *name;
    bool socket_file_left;  // a logger that stopped and left its socket
    const char *error;
};

const unreachable_case unreachable_cases[] = {
    {"NoSocket", false, "No such file or directory"},
    {"NobodyAtTheSocket", true, "Connection refused"},
};

void PrintTo(const unreachable_case &c, std::ostream *os) { *os << c.name; }

class UnreachableSocket : public ::testing::TestWithParam<unreachable_case> {};

TEST_P(UnreachableSocket, IsSaidOncePerLoad) {
    const unreachable_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=socket=" + path + "\nother=outputto=socket=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        if (c.socket_file_left)
            kt::datagram_receiver(path, kt::datagram_receiver::queue_only).stop(true);
        KT_REQUIRE(kestav_init() == 0);
        for (int load = 0; load < 2; ++load) {
            if (load > 0) kestav_request_reload();
            for (int i = 0; i < 3; ++i) {
                const auto start = clock_type::now();
                KT_REQUIRE(log_info(i == 1 ? "other" : "app", "lost") < 0);
                KT_REQUIRE(clock_type::now() - start < prompt);
            }
        }
        return kestav_uninit();
    });
    const std::string said = "\nwrite_to_system_logger*** module app: " + path + ": " + c.error +
                             "\n";
    EXPECT_TRUE(kt::exited_0_with(r, "", said + said));
}

INSTANTIATE_TEST_SUITE_P(Receivers, UnreachableSocket, ::testing::ValuesIn(unreachable_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Where stderr goes nowhere (closed, or /dev/null), the first failure is also
// one record to the system logger, facility user, priority warning; where it
// goes somewhere, it is said there alone.
struct stderr_case {
    const char *name;
    bool (*point)();  // stderr somewhere else, or nowhere
    bool to_logger;
};

const stderr_case stderr_cases[] = {
    {"DevNull",
     [] {
         const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
         return null >= 0 && dup2(null, 2) == 2 && close(null) == 0;
     },
     true},
    {"Closed", [] { return close(2) == 0; }, true},
    {"AFile", [] { return true; }, false},
};

void PrintTo(const stderr_case &c, std::ostream *os) { *os << c.name; }

class FirstFailureNotice : public ::testing::TestWithParam<stderr_case> {};

TEST_P(FirstFailureNotice, ReachesTheSystemLoggerWhenStderrGoesNowhere) {
    if (!is_root()) GTEST_SKIP() << "a private /dev/log needs root";
    const stderr_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string log = dir.file("gone/app.log");
    kt::write_config("app=outputto=" + log + "\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kt::private_system_paths());
        kt::datagram_receiver logger("/dev/log", kt::datagram_receiver::queue_only);
        KT_REQUIRE(kestav_init() == 0);
        const int saved = dup(2);
        KT_REQUIRE(saved >= 0 && c.point());
        const std::int32_t n = log_info("app", "lost");
        const std::int32_t again = log_info("app", "lost again");
        KT_REQUIRE(dup2(saved, 2) == 2);
        KT_REQUIRE(n == 0 && again == 0);
        if (c.to_logger) {
            const std::vector<std::string> got = logger.records(1);
            KT_REQUIRE(got.size() == 1);
            kt::syslog_record rec;
            KT_REQUIRE(kt::parse_syslog_record(got[0], rec));
            KT_REQUIRE(rec.priority == (LOG_USER | LOG_WARNING) && rec.pid == getpid() &&
                       rec.name == program_invocation_short_name);
            KT_REQUIRE(rec.body ==
                       "write_to_file*** module app: " + log + ": No such file or directory");
        }
        KT_REQUIRE(logger.quiet());
        return kestav_uninit();
    });
    std::string err = kt::missing_directory_said(1, log);
    if (!c.to_logger)
        err += "\nwrite_to_file*** module app: " + log + ": No such file or directory\n";
    EXPECT_TRUE(kt::exited_0_with(r, "", err));
}

INSTANTIATE_TEST_SUITE_P(Stderr, FirstFailureNotice, ::testing::ValuesIn(stderr_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A path that is not a socket when the configuration loads keeps its old
// meaning: a file, created by the first line. When a logger later puts its
// socket in the file's place, the lines go to it as records.
TEST(SocketDestination, PathWithoutASocketAtLoadIsAFileUntilASocketTakesItsPlace) {
    const kt::temp_dir dir;
    const std::string path = dir.file("later.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(log_info("app", "to a file") > 0);
        KT_REQUIRE(kt::read_file(path).ends_with(") app: to a file\n"));
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);  // replaces it
        for (const char *text : {"first record", "second record"}) {
            errno = EDOM;
            KT_REQUIRE(log_info("app", text) > 0 && errno == EDOM);
        }
        const std::vector<std::string> got = logger.records(2);
        KT_REQUIRE(got.size() == 2 && got[0].ends_with(": INFO:(x.c,7) app: first record") &&
                   got[1].ends_with(": second record"));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// A destination named as a socket ("socket=PATH") is one whatever is at the
// path when the configuration loads: a program started before its logger
// creates no file there, its calls fail until the logger is there, and then
// its records arrive.
TEST(SocketDestination, NamedSocketBeforeItsLoggerCreatesNoFile) {
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=socket=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (int i = 0; i < 3; ++i) {
            errno = EDOM;
            KT_REQUIRE(log_info("app", "too early") < 0 && errno == EDOM);
            struct stat st;
            KT_REQUIRE(lstat(path.c_str(), &st) != 0 && errno == ENOENT);
        }
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(log_info("app", "arrives") > 0);
        const std::vector<std::string> got = logger.records(1);
        KT_REQUIRE(got.size() == 1 && got[0].ends_with("]: INFO:(x.c,7) app: arrives"));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "",
                                  "\nwrite_to_system_logger*** module app: " + path +
                                      ": No such file or directory\n"));
}

// A receiver that does not read: once its queue is full, one call waits out
// the bound and its line is held (0), and every later one is held at once,
// until the logger reads again; the next line hands over what is held, in
// order, before its own.
TEST(SocketDestination, StalledReceiverCostsOneWaitThenLinesAreHeldAtOnce) {
    const kt::temp_dir dir;
    const std::string path = dir.file("slow.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::queue_only);
        KT_REQUIRE(kestav_init() == 0);
        const long queue = proc_number("/proc/sys/net/unix/max_dgram_qlen");
        int sent = 0, held = 0;
        clock_type::duration later_calls{};
        for (int i = 0; i < queue + 20; ++i) {
            const auto start = clock_type::now();
            const std::int32_t n = log_info("app", "queued " + std::to_string(i));
            const auto took = clock_type::now() - start;
            KT_REQUIRE(n >= 0 && took < prompt);
            if (n > 0) {
                KT_REQUIRE(held == 0);  // nothing goes past a held line
                ++sent;
            } else if (held++ > 0) {
                later_calls += took;
            }
        }
        KT_REQUIRE(held >= 10);
        // Nineteen calls that do not wait take less than one wait.
        KT_REQUIRE(later_calls < 40ms);
        // The logger reads again: the next lines hand over the held ones first.
        const std::vector<std::string> first = logger.records(static_cast<std::size_t>(sent));
        KT_REQUIRE(first.size() == static_cast<std::size_t>(sent));
        for (int i = 0; i < 3 * (queue + 20); ++i) {
            KT_REQUIRE(log_info("app", "after " + std::to_string(i)) >= 0);
            logger.records(1u << 20, 0ms);  // what has come, read
        }
        const std::vector<std::string> then = logger.records(4 * (queue + 20));
        KT_REQUIRE(then.size() == static_cast<std::size_t>(4 * (queue + 20)));
        for (int i = 0; i < queue + 20; ++i)
            KT_REQUIRE(then[i].ends_with(": queued " + std::to_string(i)));
        for (int i = 0; i < 3 * (queue + 20); ++i)
            KT_REQUIRE(then[queue + 20 + i].ends_with(": after " + std::to_string(i)));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// The largest record that goes is the socket's send buffer less 32 bytes
// (net.core.wmem_default); one byte more fails and nothing is sent, never a
// cut record.
TEST(SocketDestination, LargestRecordGoesWholeAndOneByteMoreFails) {
    const kt::temp_dir dir;
    const std::string path = dir.file("big.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        const std::int32_t small = log_info("app", "");
        KT_REQUIRE(small > 0);
        const long largest = proc_number("/proc/sys/net/core/wmem_default") - 32;
        const std::string fits(static_cast<std::size_t>(largest - small), 'f');
        KT_REQUIRE(log_info("app", fits) == largest);
        errno = EDOM;
        KT_REQUIRE(log_info("app", fits + "g") < 0);
        KT_REQUIRE(errno == EDOM);
        KT_REQUIRE(log_info("app", "end") > 0);
        const std::vector<std::string> got = logger.records(3);
        KT_REQUIRE(got.size() == 3 && got[2].ends_with(": end"));
        KT_REQUIRE(got[1].size() == static_cast<std::size_t>(largest) && got[1].ends_with(fits));
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// One socket per process and destination, datagram, close-on-exec, made and
// connected when the configuration loads (as openlog(3) with LOG_NDELAY) and
// closed by the final release; a child logs with its own pid.
TEST(SocketDestination, OneSocketPerDestinationClosedByTheFinalRelease) {
    const kt::temp_dir dir;
    const std::string a = dir.file("a.sock"), b = dir.file("b.sock");
    kt::write_config("a=outputto=" + a + "\nb=outputto=" + b + "\nc=outputto=" + b + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver ra(a, kt::datagram_receiver::draining);
        kt::datagram_receiver rb(b, kt::datagram_receiver::draining);
        const std::set<int> before = socket_fds();
        const auto added = [&] {
            std::set<int> now = socket_fds();
            for (int fd : before) now.erase(fd);
            return now;
        };
        KT_REQUIRE(kestav_init() == 0);
        for (int round = 0; round < 2; ++round) {
            const std::set<int> made = added();
            KT_REQUIRE(made.size() == 2);  // b and c share a path
            KT_REQUIRE(log_info("a", "a") > 0);
            for (int i = 0; i < 5; ++i)
                KT_REQUIRE(log_info("a", "a") > 0 && log_info("b", "b") > 0 &&
                           log_info("c", "c") > 0);
            KT_REQUIRE(added() == made);
            for (const int fd : made) {
                int type = 0;
                socklen_t len = sizeof type;
                KT_REQUIRE(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
                           type == SOCK_DGRAM);
                KT_REQUIRE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            // A nested pair leaves them; the final release closes them.
            KT_REQUIRE(kestav_init() == 0 && kestav_uninit() == 0);
            KT_REQUIRE(added() == made);
            KT_REQUIRE(kestav_uninit() == 0);
            KT_REQUIRE(socket_fds() == before);
            KT_REQUIRE(kestav_init() == 0);
        }
        KT_REQUIRE(rb.records(20).size() == 20);
        // Forked with the socket made, and before any line of the child's parent.
        for (const bool parent_logged_first : {true, false}) {
            if (parent_logged_first) KT_REQUIRE(log_info("a", "parent") > 0);
            else KT_REQUIRE(kestav_uninit() == 0 && kestav_init() == 0);
            const pid_t child = fork();
            if (child == 0) _exit(log_info("a", "child") > 0 ? 0 : 1);
            int status = 0;
            KT_REQUIRE(waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0);
            KT_REQUIRE(log_info("a", "parent again") > 0);
            const std::vector<std::string> got = ra.records(parent_logged_first ? 15 : 17);
            const std::string &from_child = got[got.size() - 2];
            kt::syslog_record rc, rp;
            KT_REQUIRE(kt::parse_syslog_record(from_child, rc) &&
                       kt::parse_syslog_record(got.back(), rp));
            KT_REQUIRE(rc.pid == child && rc.body.ends_with(": child"));
            KT_REQUIRE(rp.pid == getpid() && rp.body.ends_with(": parent again"));
        }
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// ---------------------------------------------------------------------------
// The host closes the library's socket and its number is reused (a daemon
// closing every descriptor, then opening its own): nothing goes into what
// now holds that number, the next line reaches the logger through a new
// socket, and the final release leaves the number open.

struct reused_case {
    const char *name;
    // Puts something of the host's at fd (already closed); returns a
    // descriptor to read what reached it from, or -1 when fd stays free.
    int (*reuse)(int fd, const std::string &dir);
};

int reuse_with_tcp(int fd, const std::string &) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return -2;
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        dup2(client, fd) != fd) {
        return -2;
    }
    close(client);
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int reuse_with_pipe(int fd, const std::string &) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0 || dup2(p[1], fd) != fd) return -2;
    close(p[1]);
    return p[0];
}

int reuse_with_file(int fd, const std::string &dir) {
    const std::string path = dir + "/host.data";
    const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w < 0 || dup2(w, fd) != fd) return -2;
    close(w);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

const reused_case reused_cases[] = {
    {"TcpConnection", reuse_with_tcp},
    {"Pipe", reuse_with_pipe},
    {"RegularFile", reuse_with_file},
    {"LeftFree", [](int, const std::string &) { return -1; }},
};

void PrintTo(const reused_case &c, std::ostream *os) { *os << c.name; }

class ReusedDescriptor : public ::testing::TestWithParam<reused_case> {};

TEST_P(ReusedDescriptor, IsLeftToTheHost) {
    const reused_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        const std::set<int> before = socket_fds();
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(log_info("app", "first") > 0);
        std::set<int> added = socket_fds();
        for (int fd : before) added.erase(fd);
        KT_REQUIRE(added.size() == 1);
        const int fd = *added.begin();
        KT_REQUIRE(close(fd) == 0);
        const int reader = c.reuse(fd, dir.path());
        KT_REQUIRE(reader != -2);
        for (const char *text : {"session key 1", "session key 2"})
            KT_REQUIRE(log_info("app", text) > 0);
        const std::vector<std::string> got = logger.records(3);
        KT_REQUIRE(got.size() == 3 && got.back().ends_with(": session key 2"));
        KT_REQUIRE(kestav_uninit() == 0);
        if (reader >= 0) {
            char byte;
            KT_REQUIRE(fcntl(fd, F_GETFD) >= 0);  // still open
            KT_REQUIRE(fcntl(reader, F_SETFL, O_NONBLOCK) == 0);
            KT_REQUIRE(::read(reader, &byte, 1) <= 0);  // nothing reached it
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

INSTANTIATE_TEST_SUITE_P(HostsOwn, ReusedDescriptor, ::testing::ValuesIn(reused_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
