// The library's whole life in one process, so that a memory checker run on
// this program sees every allocation it makes: init, a configuration with
// every kind of setting, many reloads (good, faulty, refused and missing
// files), logging on every path, the final release, and a second life after
// it. CTest runs it once as it is and once under valgrind.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every kind of line and setting the format has.
std::string full_config(const kt::temp_dir &dir) {
    std::string items;
    for (char c = 'a'; c <= 'u'; ++c) items += std::string(c == 'a' ? "" : ",") + c;
    return "# comment\n"
           "; another comment\n"
           "net=outputto=" +
           dir.file("net.log") +
           ":level=INFO:modules=tcp*,udp:files=socket.c\n"
           "out=outputto=/dev/stdout:level=DEBUG\n"
           "err=outputto=/dev/stderr\n"
           "bare=\n"
           "odd=:level=INFO:colour=blue\n"  // unrecognised keys
           "cut=modules=" +
           items + ":files=" + std::string(300, 'f') +
           "\n"  // 21 items, 300-char item
           "junk=outputto=" +
           dir.file("junk.log") + ":junk:outputto=" + dir.file("again.log") +
           ":modules=x\n"  // malformed, then set again
           "twice=outputto=" +
           dir.file("first.log") + ":outputto=" + dir.file("twice.log") +
           ":modules=a:modules=s:files=a:files=x.c\n"  // replaced values
           "cr=level=INFO\r\n"
           "#" +
           std::string(1022, '-') + "piece=outputto=" + dir.file("piece.log") +
           "\n"
           "net=outputto=/dev/stderr\n";  // duplicate: never used
}

// More rows than the good file, all rebuilt before the bad line: the ones
// past the good file's count are not in use but still own memory.
std::string faulty_config(const kt::temp_dir &dir) {
    std::string text;
    for (int i = 0; i < 15; ++i) {
        text += "a" + std::to_string(i) + "=outputto=" + dir.file("a.log") + ":modules=m:files=f\n";
    }
    return text + "this line has no equals sign\n";
}

void log_everything(const std::string &long_text) {
    _kestav("socket.c", 1, "net", "tcp.rx", KESTAV_LEVEL_INFO, "user %s from %d", "ann", 42);
    _kestav("socket.c", 2, "net", "udp", KESTAV_LEVEL_DEBUG, "below the threshold");
    _kestav("other.c", 3, "net", "tcp", KESTAV_LEVEL_CRIT, "filtered by file");
    _kestav(nullptr, 4, "net", nullptr, KESTAV_LEVEL_CRIT, "no sub-module");
    _kestav("x.c", 5, "out", nullptr, KESTAV_LEVEL_INFO, "%s", long_text.c_str());
    _kestav(long_text.c_str(), 6, "err", long_text.c_str(), 0, "long header");
    _kestav("x.c", 7, "bare", "", 9, "level without a name");
    _kestav("x.c", 8, "odd", nullptr, KESTAV_LEVEL_ERROR, "%d%%", 100);
    _kestav("f", 9, "cut", "u", KESTAV_LEVEL_ERROR, "dropped item");
    _kestav("x.c", 10, "junk", "x", KESTAV_LEVEL_ERROR, "to again.log");
    _kestav("x.c", 11, "twice", "s", KESTAV_LEVEL_INFO, "to twice.log");
    _kestav("x.c", 11, "cr", nullptr, KESTAV_LEVEL_DEBUG, "threshold 0");
    _kestav("x.c", 12, "piece", nullptr, KESTAV_LEVEL_DEBUG, "from the second piece");
    _kestav("f", 13, "a0", "m", KESTAV_LEVEL_DEBUG, "only with the faulty file");
    _kestav("x.c", 14, "missing", nullptr, KESTAV_LEVEL_CRIT, "not configured");
    _kestav("x.c", 15, nullptr, nullptr, KESTAV_LEVEL_CRIT, "null module");
    _kestav("x.c", 16, "net", "tcp", KESTAV_LEVEL_INFO, nullptr);
}

// The standard-stream destinations write a lot here; keep them out of the report.
class quiet_streams {
public:
    quiet_streams() : out_(dup(1)), err_(dup(2)) {
        std::fflush(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet_streams() {
        std::fflush(nullptr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_;
    int err_;
};

TEST(Memcheck, InitReloadLogRelease) {
    const kt::temp_dir dir;
    const std::string good = full_config(dir);
    const std::string bad = faulty_config(dir);
    const std::string long_text(6000, 'L');
    constexpr int rounds = 500;
    int good_rounds = 0;
    {
        const quiet_streams quiet;
        kt::write_config(good);
        ASSERT_EQ(kestav_init(), 0);
        for (int i = 0; i < rounds; ++i) {
            // The last round leaves the faulty file's rows for the release.
            switch (i % 5) {
            case 0:
                kt::write_config(good);
                chmod(kt::config_path, 0666);  // refused
                break;
            case 1: kt::remove_config(); break;
            case 2:
            case 3:
                kt::write_config(good);
                ++good_rounds;
                break;
            case 4: kt::write_config(bad); break;
            }
            raise(SIGUSR2);
            log_everything(long_text);
        }
        kestav_uninit();
        log_everything(long_text);  // after the final release: nothing

        // A second life after the final release reads the file again, and
        // also ends on the faulty file.
        kt::write_config(good);
        ASSERT_EQ(kestav_init(), 0);
        log_everything(long_text);
        ++good_rounds;
        kt::write_config(bad);
        raise(SIGUSR2);
        log_everything(long_text);
        kestav_uninit();
    }
    kt::remove_config();
    // Held through the exported table, so a leak here would only be "still
    // reachable" for the memory checker: look at the rows themselves.
    for (const module_entry &row : g_allmodules) {
        EXPECT_EQ(row.outputto, nullptr) << row.name;
        EXPECT_EQ(row.modules, nullptr) << row.name;
        EXPECT_EQ(row.files, nullptr) << row.name;
    }

    const auto lines = [&](const char *name) {
        const std::string text = kt::read_file(dir.file(name));
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_EQ(lines("net.log"), good_rounds);
    EXPECT_EQ(lines("again.log"), good_rounds);
    EXPECT_EQ(lines("piece.log"), good_rounds);
    EXPECT_EQ(lines("twice.log"), good_rounds);
    EXPECT_EQ(lines("junk.log"), 0);
    EXPECT_EQ(lines("a.log"), 0);
}

}  // namespace
