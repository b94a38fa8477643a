// The logging call: destinations, filters, the bytes of a line, result
// values, reloads, and how file destinations are opened and written (several
// processes appending to one file: tests/reliability).
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The masked stamp is 7 characters, the real one 21.
constexpr std::size_t stamp_extra = 14;

const char *const level_names[] = {nullptr, "DEBUG", "INFO", "ERROR", "CRIT", nullptr};

// Logs message by format (one "%s", or a conversion that prints the same text)
// and checks the result against the line it should write.
int log_checked(const char *file, int line, const char *module, const char *submodule,
                std::uint32_t level, const std::string &message, bool written,
                const char *format = "%s") {
    const int n = _kestav(file, line, module, submodule, level, format, message.c_str());
    const std::size_t want = written ? kt::log_line(level < 6 ? level_names[level] : nullptr, file,
                                                    line, module, submodule, message)
                                               .size() +
                                           stamp_extra
                                     : 0;
    return n == static_cast<int>(want) ? 0 : 1;
}

TEST(Logging, RoutingByDestinationAndLevel) {
    kt::temp_dir dir;
    const std::string log = dir.file("f.log");
    kt::write_config("def=\nout=outputto=/dev/stdout\nerr=outputto=/dev/stderr\nfile=outputto=" +
                     log + "\nempty=outputto=\nmissing=outputto=" + dir.file("no/such.log") + "\n");
    // The standard streams are used as they are, buffer included: lines
    // come after what the program had already put in the buffers.
    std::string out = "program\n",
                err = "program\n" + kt::missing_directory_said(6, dir.file("no/such.log")), file;
    for (std::uint32_t level = 0; level <= 5; ++level) {
        (level == 1 || level == 2 ? out : err) += kt::log_line(level_names[level], "r.c", 9, "def",
                                                               nullptr, "m");
        out += kt::log_line(level_names[level], "r.c", 9, "out", nullptr, "m");
        err += kt::log_line(level_names[level], "r.c", 9, "err", nullptr, "m");
        file += kt::log_line(level_names[level], "r.c", 9, "file", nullptr, "m");
        // The first destination that cannot be opened, said once.
        if (level == 0) err += "\nwrite_to_file*** module empty: : No such file or directory\n";
    }
    const auto r = kt::run_child([] {
        std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
        std::fputs("program\n", stdout);
        std::fputs("program\n", stderr);
        KT_REQUIRE(kestav_init() == 0);
        for (std::uint32_t level = 0; level <= 5; ++level) {
            for (const char *module : {"def", "out", "err", "file"}) {
                KT_REQUIRE(log_checked("r.c", 9, module, nullptr, level, "m", true) == 0);
            }
            for (const char *module : {"empty", "missing", "unknown", "Def", "de"}) {
                KT_REQUIRE(log_checked("r.c", 9, module, nullptr, level, "m", false) == 0);
            }
            KT_REQUIRE(_kestav("r.c", 9, nullptr, nullptr, level, "m") == 0);
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, out, err));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)), file);
    EXPECT_FALSE(kt::file_exists(dir.file("no")));
}

TEST(Logging, ThresholdIsUnsignedAndTheFileIsCreatedEvenWhenFiltered) {
    kt::temp_dir dir;
    const std::string log = dir.file("t.log");
    kt::write_config("t0=outputto=/dev/stdout\nt1=outputto=/dev/stdout:level=DEBUG\n"
                     "t3=outputto=/dev/stdout:level=ERROR\nt4=outputto=/dev/stdout:level=CRIT\n"
                     "file=outputto=" +
                     log +
                     ":level=ERROR\n"
                     "dup=outputto=/dev/stdout:level=CRIT\ndup=outputto=/dev/stdout\n");
    struct {
        const char *module;
        std::uint32_t level;
        bool written;
    } cases[] = {
        {"t0", 0, true},  {"t0", 5, true},  {"t0", UINT32_MAX, true}, {"t1", 0, false},
        {"t1", 1, true},  {"t3", 2, false}, {"t3", 3, true},          {"t3", 4, true},
        {"t3", 7, true},  {"t4", 3, false}, {"t4", 4, true},          {"dup", 3, false},
        {"dup", 4, true},  // the first row of a name is the one used
    };
    std::string out;
    for (const auto &c : cases) {
        if (c.written)
            out += kt::log_line(c.level < 6 ? level_names[c.level] : nullptr, "f.c", 1, c.module,
                                nullptr, "m");
    }
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (const auto &c : cases)
            KT_REQUIRE(log_checked("f.c", 1, c.module, nullptr, c.level, "m", c.written) == 0);
        KT_REQUIRE(log_checked("f.c", 1, "file", nullptr, KESTAV_LEVEL_INFO, "m", false) == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, out, ""));
    EXPECT_TRUE(kt::file_exists(log));
    EXPECT_EQ(kt::read_file(log), "");
}

TEST(Logging, SubmoduleAndFileFilters) {
    kt::write_config("p=outputto=/dev/stdout:modules=tcp*\n"
                     "star=outputto=/dev/stdout:modules=*\n"
                     "empty=outputto=/dev/stdout:modules=\n"
                     "list=outputto=/dev/stdout:modules=udp,a*b,tcp.rx,ab*\n"
                     "f=outputto=/dev/stdout:files=main.c,lib/util.c\n"
                     "ef=outputto=/dev/stdout:files=\n"
                     "both=outputto=/dev/stdout:modules=io:files=io.c\n");
    struct {
        const char *module;
        const char *submodule;
        const char *file;
        bool written;
    } cases[] = {
        {"p", "tcp", "x.c", true},
        {"p", "tcp.rx", "x.c", true},
        {"p", "tcpip", "x.c", true},
        {"p", "tc", "x.c", false},
        {"p", "udp", "x.c", false},
        {"p", nullptr, "x.c", false},
        {"p", "", "x.c", false},
        {"p", "TCP", "x.c", false},
        {"star", "", "x.c", true},
        {"star", "any", "x.c", true},
        {"star", nullptr, "x.c", false},
        {"empty", "", "x.c", true},
        {"empty", "x", "x.c", false},
        {"empty", nullptr, "x.c", false},
        {"list", "udp", "x.c", true},
        {"list", "udp2", "x.c", false},
        {"list", "tcp.rx", "x.c", true},
        {"list", "tcp", "x.c", false},
        {"list", "abc", "x.c", true},
        {"list", "a", "x.c", false},
        {"list", "a*b", "x.c", true},
        {"list", "axb", "x.c", false},
        {"f", nullptr, "main.c", true},
        {"f", nullptr, "./main.c", false},
        {"f", nullptr, "src/main.c", false},
        {"f", nullptr, "main.c ", false},
        {"f", nullptr, nullptr, false},
        {"f", "s", "lib/util.c", true},
        {"f", nullptr, "util.c", false},
        {"f", nullptr, "", false},
        {"ef", nullptr, "", true},
        {"ef", nullptr, "a.c", false},
        {"ef", nullptr, nullptr, false},
        {"both", "io", "io.c", true},
        {"both", "io", "x.c", false},
        {"both", "x", "io.c", false},
    };
    std::string out;
    for (const auto &c : cases) {
        if (c.written) out += kt::log_line("INFO", c.file, 3, c.module, c.submodule, "m");
    }
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (const auto &c : cases) {
            if (log_checked(c.file, 3, c.module, c.submodule, KESTAV_LEVEL_INFO, "m", c.written) !=
                0) {
                std::fprintf(stderr, "\nwrong result: %s %s %s\n", c.module,
                             c.submodule ? c.submodule : "null", c.file ? c.file : "null");
            }
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, out, ""));
}

TEST(Logging, LineBytes) {
    kt::write_config("net=outputto=/dev/stdout\nm%s=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(
            _kestav("socket.c", 212, "net", "tcp", KESTAV_LEVEL_INFO, "connection %s", "open") > 0);
        KT_REQUIRE(_kestav("main.c", 57, "net", nullptr, KESTAV_LEVEL_ERROR, "no %s", "display") >
                   0);
        KT_REQUIRE(_kestav(nullptr, -5, "net", "", 0, "%d%c", 42, '!') > 0);
        KT_REQUIRE(_kestav("a.c", INT_MIN, "net", nullptr, 5, "%s", "") > 0);
        KT_REQUIRE(_kestav("a.c", INT_MAX, "net", "s", KESTAV_LEVEL_CRIT, std::string().c_str()) >
                   0);
        // '%' in names and arguments is written as it is, never formatted again.
        KT_REQUIRE(_kestav("%n%s.c", 1, "m%s", "%d", KESTAV_LEVEL_DEBUG, "%s|100%%", "%s %n %%") >
                   0);
        KT_REQUIRE(_kestav("a.c", 2, "net", nullptr, KESTAV_LEVEL_INFO, "two\nlines") > 0);
        // A NUL from the arguments ends the message: the line stays text.
        KT_REQUIRE(_kestav("a.c", 3, "net", nullptr, KESTAV_LEVEL_INFO, "a%cb", 0) ==
                   static_cast<int>(kt::log_line("INFO", "a.c", 3, "net", nullptr, "a").size() +
                                    stamp_extra));
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  "[stamp] INFO:(socket.c,212) net.tcp: connection open\n"
                                  "[stamp] ERROR:(main.c,57) net: no display\n"
                                  "[stamp] (null):((null),-5) net.: 42!\n"
                                  "[stamp] (null):(a.c,-2147483648) net: \n"
                                  "[stamp] CRIT:(a.c,2147483647) net.s: \n"
                                  "[stamp] DEBUG:(%n%s.c,1) m%s.%d: %s %n %%|100%\n"
                                  "[stamp] INFO:(a.c,2) net: two\n\tlines\n"
                                  "[stamp] INFO:(a.c,3) net: a\n",
                                  ""));
}

// The stamp is the local time of the call: after the program switches time
// zones (to one of another offset; to one of the same standard name from its
// summer time, which this rule keeps in force all year; or by rewriting TZ in
// its own putenv buffer), and a second later with the environment untouched.
// Each expectation is the C library's own local time at the instant of the
// call, so no row depends on the date. The zone rows log both lines within one
// second, where only the zone can tell the writer that its stamp is stale.
struct zone_change {
    const char *name;
    const char *from, *to;  // to: nullptr leaves TZ as it is
    bool in_place;          // rewrite the putenv buffer instead of calling setenv
    bool next_second;       // wait for the next second before the second line
};
void PrintTo(const zone_change &c, std::ostream *os) { *os << c.name; }

const zone_change zone_changes[] = {
    {"utc_to_jst", "UTC0", "JST-9", false, false},
    {"summer_to_standard_time", "XST-10XDT,0/-24,365/48", "XST-10", false, false},
    {"rewritten_in_place", "UTC0", "JST-9", true, false},
    {"advances_a_second_later", "JST-9", nullptr, false, true},
};

// Returns early in a second: what follows at once happens within it.
void wait_for_an_early_moment() {
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_nsec < 700'000'000) return;
        usleep(static_cast<useconds_t>((1'000'000'000 - now.tv_nsec) / 1000 + 1000));
    }
}

class StampZone : public ::testing::TestWithParam<zone_change> {};

TEST_P(StampZone, FollowsATimeZoneChange) {
    const zone_change &c = GetParam();
    kt::write_config("net=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        static char tz[32];
        // Logs one line and says on stderr the stamps it may carry: the local
        // time just before and just after the call.
        std::time_t after = 0;
        const auto logged = [&after](int line) {
            const std::time_t before = std::time(nullptr);
            KT_REQUIRE(_kestav("a.c", line, "net", nullptr, KESTAV_LEVEL_INFO, "m") > 0);
            after = std::time(nullptr);
            for (const std::time_t t : {before, after}) {
                struct tm local;
                char stamp[32];
                KT_REQUIRE(localtime_r(&t, &local) != nullptr &&
                           std::strftime(stamp, sizeof stamp, "[%m/%d/%Y %H:%M:%S]", &local) == 21);
                std::fputs(stamp, stderr);
            }
            std::fputc('\n', stderr);
            return 0;
        };
        std::snprintf(tz, sizeof tz, "TZ=%s", c.from);
        KT_REQUIRE(putenv(tz) == 0);
        tzset();
        KT_REQUIRE(kestav_init() == 0);
        wait_for_an_early_moment();
        KT_REQUIRE(logged(1) == 0);
        const std::time_t first = after;
        if (c.in_place) {
            std::snprintf(tz, sizeof tz, "TZ=%s", c.to);
        } else if (c.to != nullptr) {
            KT_REQUIRE(setenv("TZ", c.to, 1) == 0);
        }
        tzset();
        while (c.next_second && std::time(nullptr) <= first) usleep(10000);
        return logged(2);
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each line's "[MM/DD/YYYY hh:mm:ss]" is one of the two its call allows.
    std::size_t out = 0, err = 0;
    for (int line = 1; line <= 2; ++line) {
        ASSERT_LE(out + 21, r.out.size()) << r.out;
        ASSERT_LE(err + 43, r.err.size()) << r.err;
        const std::string stamp = r.out.substr(out, 21);
        EXPECT_TRUE(stamp == r.err.substr(err, 21) || stamp == r.err.substr(err + 21, 21))
            << "line " << line << ": " << stamp << ", expected one of " << r.err.substr(err, 42);
        out = r.out.find('\n', out) + 1;
        err += 43;
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, StampZone, ::testing::ValuesIn(zone_changes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Logging, MacrosPassTheBaseNameAndLine) {
    kt::write_config("net=outputto=/dev/stdout:files=logging_test.cpp\n");
    // The child ends its output with the line number of the first call.
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        // clang-format off
        const int line = __LINE__; KT_REQUIRE(kestav_info("net", "tcp", "user %s from %d", "ann", 42) > 0);
        KT_REQUIRE(kestav_log(KESTAV_LEVEL_CRIT, "net", nullptr, "%s", "crit") > 0);
        KT_REQUIRE(kestav_debug("net", nullptr, "d") > 0);
        KT_REQUIRE(kestav_error("net", nullptr, "e") > 0);
        KT_REQUIRE(kestav_crit("net", nullptr, "c") > 0);
        // clang-format on
        std::printf("%d\n", line);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    const int line = std::atoi(last.c_str());
    const char *file = "logging_test.cpp";
    EXPECT_EQ(kt::mask_stamps(r.out),
              kt::log_line("INFO", file, line, "net", "tcp", "user ann from 42") +
                  kt::log_line("CRIT", file, line + 1, "net", nullptr, "crit") +
                  kt::log_line("DEBUG", file, line + 2, "net", nullptr, "d") +
                  kt::log_line("ERROR", file, line + 3, "net", nullptr, "e") +
                  kt::log_line("CRIT", file, line + 4, "net", nullptr, "c") + last);
}

TEST(Logging, MessageAndHeaderLengths) {
    kt::write_config("net=outputto=/dev/stdout\n");
    const std::string long_file(5000, 'f');
    const std::string long_sub(3000, 's');
    struct call {
        std::string file, submodule, message;
        const char *format = "%s";
    };
    std::vector<call> calls;
    for (const std::size_t n : {255u, 256u, 257u, 4000u, 100000u})
        calls.push_back({"a.c", "s", std::string(n, 'x')});
    calls.push_back({long_file, long_sub, "end"});
    calls.push_back({long_file, long_sub, std::string(100000, 'y')});
    // Around the sizes where the writer changes buffers: lines of about 4 KB,
    // and headers of about 4 KB with messages of about 256 characters.
    for (std::size_t n = 4040; n <= 4060; ++n) calls.push_back({"a.c", "s", std::string(n, 'z')});
    for (std::size_t f = 3830; f <= 3850; ++f) {
        for (std::size_t n = 252; n <= 258; ++n)
            calls.push_back({std::string(f, 'g'), "s", std::string(n, 'w')});
    }
    // The edges themselves, whatever the header's length: lines of 4 KiB (the
    // writer's own buffer) and two bytes either side, and headers that leave
    // that buffer 255 to 257 bytes with messages of 254 to 257 characters.
    constexpr std::size_t line_buffer = 4096;
    const auto header_len = [](const std::string &file) {
        return kt::log_line("INFO", file.c_str(), 8, "net", "s", "").size() + stamp_extra - 1;
    };
    for (std::size_t len = line_buffer - 2; len <= line_buffer + 2; ++len)
        calls.push_back({"a.c", "s", std::string(len - header_len("a.c") - 1, 'e')});
    for (std::size_t left = 255; left <= 257; ++left) {
        const std::string file(line_buffer - left - header_len(""), 'h');
        for (std::size_t n = 254; n <= 257; ++n) calls.push_back({file, "s", std::string(n, 'v')});
    }
    // The same through vsnprintf, where the buffer must hold the terminator
    // too: a width is not the writer's own formatting, and a positional
    // argument is not measured first, so vsnprintf may need a second pass.
    for (std::size_t i = 0, plain = calls.size(); i < plain; ++i) {
        for (const char *format : {"%1s", "%1$s"}) {
            call c = calls[i];
            c.format = format;
            calls.push_back(std::move(c));
        }
    }
    std::string out;
    for (const call &c : calls)
        out += kt::log_line("INFO", c.file.c_str(), 8, "net", c.submodule.c_str(), c.message);
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (const call &c : calls) {
            KT_REQUIRE(log_checked(c.file.c_str(), 8, "net", c.submodule.c_str(), KESTAV_LEVEL_INFO,
                                   c.message, true, c.format) == 0);
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, out, ""));
}

TEST(Logging, NullFormatAndFormattingErrorWriteNothing) {
    kt::temp_dir dir;
    const std::string log = dir.file("e.log");
    kt::write_config("net=outputto=/dev/stdout\nfile=outputto=" + log + "\n");
    const auto r = kt::run_child([] {
        alarm(10);  // growing a buffer towards 2 GiB would not be prompt
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "net", nullptr, KESTAV_LEVEL_INFO, nullptr) == 0);
        KT_REQUIRE(_kestav("a.c", 1, "file", nullptr, KESTAV_LEVEL_INFO, nullptr) == 0);
        // In the C locale this wide character has no encoding.
        char probe[8];
        KT_REQUIRE(std::snprintf(probe, sizeof probe, "%ls", L"\u00e9") < 0);
        KT_REQUIRE(_kestav("a.c", 1, "net", nullptr, KESTAV_LEVEL_INFO, "bad %ls", L"\u00e9") == 0);
        KT_REQUIRE(_kestav("a.c", 1, "file", nullptr, KESTAV_LEVEL_INFO, "bad %ls", L"\u00e9") ==
                   0);
        KT_REQUIRE(_kestav("a.c", 2, "net", nullptr, KESTAV_LEVEL_INFO, "ok %ls", L"fine") > 0);
        return 0;
    });
    EXPECT_TRUE(
        kt::exited_0_with(r, kt::log_line("INFO", "a.c", 2, "net", nullptr, "ok fine"), ""));
    EXPECT_EQ(kt::read_file(log), "");
}

TEST(Logging, WriteFailureIsNegative) {
    kt::write_config("full=outputto=/dev/full\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "full", nullptr, KESTAV_LEVEL_INFO, "lost") < 0);
        KT_REQUIRE(_kestav("a.c", 1, "full", nullptr, KESTAV_LEVEL_INFO, "%s",
                           std::string(10000, 'x').c_str()) < 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

TEST(Logging, ReloadTakesEffectAtTheNextCall) {
    kt::temp_dir dir;
    const std::string log = dir.file("r.log");
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "a", nullptr, KESTAV_LEVEL_INFO, "first") > 0);
        kt::write_config("a=outputto=/dev/stderr\n");
        KT_REQUIRE(_kestav("a.c", 2, "a", nullptr, KESTAV_LEVEL_INFO, "not yet") > 0);
        KT_REQUIRE(raise(SIGUSR2) == 0);
        KT_REQUIRE(_kestav("a.c", 3, "a", nullptr, KESTAV_LEVEL_INFO, "moved") > 0);
        kt::write_config("a=outputto=/dev/stdout\nfaulty line\n");
        KT_REQUIRE(raise(SIGUSR2) == 0);
        KT_REQUIRE(_kestav("a.c", 4, "a", nullptr, KESTAV_LEVEL_INFO, "lost") == 0);
        KT_REQUIRE(_kestav("a.c", 5, "a", nullptr, KESTAV_LEVEL_INFO, "lost") == 0);
        kt::write_config("a=outputto=" + log + "\n");
        KT_REQUIRE(raise(SIGUSR2) == 0);
        // The reload comes first, even in a call that logs nothing.
        KT_REQUIRE(_kestav("a.c", 6, nullptr, nullptr, KESTAV_LEVEL_INFO, "none") == 0);
        kt::write_config("a=outputto=/dev/stderr\n");
        KT_REQUIRE(_kestav("a.c", 6, "a", nullptr, KESTAV_LEVEL_INFO, "back") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "a.c", 1, "a", nullptr, "first") +
                                      kt::log_line("INFO", "a.c", 2, "a", nullptr, "not yet"),
                                  kt::log_line("INFO", "a.c", 3, "a", nullptr, "moved") +
                                      "\nload_config*** /tmp/kestav.conf line 2: no '='; logging "
                                      "is off until the file loads\n"));
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)),
              kt::log_line("INFO", "a.c", 6, "a", nullptr, "back"));
}

// Not counting the O_PATH descriptors of the directories the library keeps
// for destinations below a directory others may change.
int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d)) {
            const int fd = std::atoi(e->d_name);
            n += e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(d) ||
                 (fcntl(fd, F_GETFL) & O_PATH) == 0;
        }
        closedir(d);
    }
    return n;
}

TEST(Logging, FileIsCreatedWithTheUmaskAndClosedAgain) {
    kt::temp_dir dir;
    kt::write_config("a=outputto=" + dir.file("a.log") + "\nb=outputto=" + dir.file("b.log") +
                     "\nc=outputto=" + dir.file("c.log") + "\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        const int before = open_fds();
        umask(022);
        KT_REQUIRE(_kestav("a.c", 1, "a", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        umask(0);
        KT_REQUIRE(_kestav("a.c", 1, "b", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        umask(077);
        KT_REQUIRE(_kestav("a.c", 1, "c", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        KT_REQUIRE(open_fds() == before);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    for (const auto &[name, mode] : {std::pair{"a.log", 0644}, {"b.log", 0666}, {"c.log", 0600}}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << name;
    }
}

TEST(Logging, WriteOnlyFileIsWritten) {
    // Root may read any file, so as root the child logs as nobody, who owns the file.
    constexpr uid_t nobody = 65534;
    const bool as_root = geteuid() == 0;
    kt::temp_dir dir;
    const std::string log = dir.file("w.log");
    kt::write_config("w=outputto=" + log + "\n");
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0200);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    if (as_root) {
        ASSERT_EQ(chown(log.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    }
    const auto r = kt::run_child([&] {
        if (as_root)
            KT_REQUIRE(setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0);
        // The file cannot be read: a destination is only written.
        KT_REQUIRE(open(log.c_str(), O_RDONLY) < 0);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "w", nullptr, KESTAV_LEVEL_INFO, "x") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
    chmod(log.c_str(), 0600);
    EXPECT_EQ(kt::mask_stamps(kt::read_file(log)),
              kt::log_line("INFO", "a.c", 1, "w", nullptr, "x"));
}

}  // namespace

// A program's own logging function, forwarding its arguments.
KESTAV_PRINTF(6, 7)
int forwarded(const char *file, int line, const char *module, const char *submodule,
              std::uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _kestav_v(file, line, module, submodule, level, format, args);
    va_end(args);
    return n;
}

TEST(Logging, VaListFormWritesAndReturnsWhatTheVariadicOneDoes) {
    kt::temp_dir dir;
    const std::string long_text(300, 'x');  // a second formatting pass
    std::string files[2];
    kt::child_result runs[2];
    for (const bool via_list : {false, true}) {
        const std::string log = dir.file(via_list ? "v.log" : "plain.log");
        kt::write_config("net=outputto=/dev/stdout:level=INFO:modules=tcp*\n"
                         "err=\nfile=outputto=" +
                         log + ":level=ERROR\nfull=outputto=/dev/full\n");
        const auto log_via = via_list ? forwarded : _kestav;
        runs[via_list] = kt::run_child([&] {
            KT_REQUIRE(kestav_init() == 0);
            std::string got;
            const auto note = [&](int n) { got += std::to_string(n) + ","; };
            errno = EACCES;
            note(log_via("a.c", 1, "net", "tcp", KESTAV_LEVEL_INFO, "%s %d %m", "one", 2));
            KT_REQUIRE(errno == EACCES);
            note(log_via("a.c", 2, "net", "tcp.rx", KESTAV_LEVEL_CRIT, "%s.", long_text.c_str()));
            note(log_via("a.c", 3, "net", "tcp", KESTAV_LEVEL_DEBUG, "below"));
            note(log_via("a.c", 4, "net", "udp", KESTAV_LEVEL_INFO, "filtered"));
            note(log_via("a.c", 5, "net", nullptr, KESTAV_LEVEL_INFO, "no sub-module"));
            note(log_via("a.c", 6, nullptr, "tcp", KESTAV_LEVEL_INFO, "no module"));
            note(log_via("a.c", 7, "none", nullptr, KESTAV_LEVEL_INFO, "not configured"));
            note(log_via("a.c", 8, "err", "s", 0, "level %u", 0u));
            note(log_via("a.c", 9, "net", "tcp", KESTAV_LEVEL_INFO, nullptr));
            note(log_via("a.c", 10, "net", "tcp", KESTAV_LEVEL_INFO, "bad %ls", L"\u00e9"));
            note(log_via("a.c", 11, "file", nullptr, KESTAV_LEVEL_INFO, "dropped, file made"));
            note(log_via("a.c", 12, "file", nullptr, KESTAV_LEVEL_CRIT, "to %s", "the file"));
            note(log_via("a.c", 13, "full", nullptr, KESTAV_LEVEL_INFO, "lost"));
            std::fflush(stdout);
            std::fprintf(stderr, "%s", got.c_str());
            return 0;
        });
        files[via_list] = kt::mask_stamps(kt::read_file(log));
    }
    const std::string lines[] = {
        kt::log_line("INFO", "a.c", 1, "net", "tcp", "one 2 Permission denied"),
        kt::log_line("CRIT", "a.c", 2, "net", "tcp.rx", long_text + "."),
        kt::log_line(nullptr, "a.c", 8, "err", "s", "level 0"),
        kt::log_line("CRIT", "a.c", 12, "file", nullptr, "to the file"),
    };
    const auto length = [&](int i) { return std::to_string(lines[i].size() + stamp_extra) + ","; };
    const std::string results = length(0) + length(1) + "0,0,0,0,0," + length(2) + "0,0,0," +
                                length(3) + "-1,";
    for (const kt::child_result &r : runs) {
        EXPECT_TRUE(kt::exited_0_with(r, lines[0] + lines[1], lines[2] + results));
    }
    EXPECT_EQ(files[0], lines[3]);
    EXPECT_EQ(files[1], lines[3]);
}

namespace {

// stdout assigned a stream without a descriptor, as test harnesses that
// capture output do: a memory stream (open_memstream) or a cookie stream
// (fopencookie). The program's own text before and after, and 40 lines each
// longer than the stream's buffer can take at once, all arrive in order;
// every call returns its line's length.
struct memory_case {
    const char *name;
    FILE *(*open)(std::string &into, char **mem, std::size_t *size);
};
void PrintTo(const memory_case &c, std::ostream *os) { *os << c.name; }

const memory_case memory_cases[] = {
    {"memory_stream",
     [](std::string &, char **mem, std::size_t *size) { return open_memstream(mem, size); }},
    {"cookie_stream",
     [](std::string &into, char **, std::size_t *) {
         cookie_io_functions_t io{};
         io.write = [](void *cookie, const char *buf, std::size_t n) -> ssize_t {
             static_cast<std::string *>(cookie)->append(buf, n);
             return static_cast<ssize_t>(n);
         };
         return fopencookie(&into, "w", io);
     }},
};

class StreamWithoutDescriptor : public ::testing::TestWithParam<memory_case> {};

TEST_P(StreamWithoutDescriptor, TakesEveryLineThroughStdio) {
    kt::write_config("m=outputto=/dev/stdout\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        std::string into;
        char *mem = nullptr;
        std::size_t size = 0;
        FILE *const real = stdout;
        FILE *memory = GetParam().open(into, &mem, &size);
        KT_REQUIRE(memory != nullptr);
        stdout = memory;
        std::string want = "before\n";
        std::fputs("before\n", stdout);
        const std::string message(1500, 'x');
        for (int i = 0; i < 40; ++i) {
            const int n = _kestav("m.c", i, "m", nullptr, KESTAV_LEVEL_INFO, "%s", message.c_str());
            const std::string line = kt::log_line("INFO", "m.c", i, "m", nullptr, message);
            // "[stamp]" stands for 19 characters.
            KT_REQUIRE(n == static_cast<int>(line.size() - 5 + 19));
            want += line;
        }
        std::fputs("after\n", stdout);
        want += "after\n";
        KT_REQUIRE(std::fclose(memory) == 0);
        stdout = real;
        const std::string got = mem != nullptr ? std::string(mem, size) : into;
        std::free(mem);
        KT_REQUIRE(kt::mask_stamps(got) == want);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWithoutDescriptor, ::testing::ValuesIn(memory_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
