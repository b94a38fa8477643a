// The configuration file: the cases of tests/cases/config (line rules,
// settings, limits), read errors, and which files are refused. Each load runs
// through kestav_init in a child, which prints the module table it finds.
#include "harness.h"
#include "row_facts_text.h"
#include "config/config_loader.h"
#include "config/config_parser.h"
#include "config/config_trust.h"
#include "decide/destinations.h"
#include "table/module_table.h"
#include "core/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Allocation failures on demand: the loader copies each line's settings and
// each destination with strdup, so this program's own strdup fails the Nth
// call from when strdup_fails_at is set (0: never).
static int strdup_fails_at = 0;

extern "C" char *strdup(const char *text) noexcept {
    if (strdup_fails_at > 0 && --strdup_fails_at == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    const std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

namespace {

std::string table_text() { return kt::loaded_table_text(); }

kt::child_result load_in_child() {
    return kt::run_child([] {
        alarm(10);  // a hang shows as SIGALRM, not as a stuck test
        KT_REQUIRE(kestav_init() == 0);
        std::fputs(table_text().c_str(), stdout);
        return 0;
    });
}

// Each directory of tests/cases/config: its kestav.conf loads to its rows,
// with exactly its stderr.
class ConfigCase : public ::testing::TestWithParam<kt::config_case> {};

TEST_P(ConfigCase, LoadsToItsRows) {
    const kt::config_case &c = GetParam();
    ASSERT_EQ(c.problem, "");
    kt::write_config(c.conf);
    EXPECT_TRUE(kt::exited_0_with(load_in_child(), c.rows, c.err));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigCase, ::testing::ValuesIn(kt::config_cases()),
                         [](const auto &info) { return kt::test_name(info.param.name); });

// A stream that yields some text and then a read error.
kestav::load_result load_with_read_error(const char *text, module_entry *rows) {
    struct source {
        const char *text;
        bool done;
    } src{text, false};
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        auto *s = static_cast<source *>(cookie);
        if (s->done) {
            errno = EIO;
            return -1;
        }
        s->done = true;
        const std::size_t n = std::min(size, std::strlen(s->text));
        std::memcpy(buf, s->text, n);
        return static_cast<ssize_t>(n);
    };
    std::FILE *in = fopencookie(&src, "r", io);
    kestav::row_facts facts[KESTAV_MAX_MODULES];
    const kestav::load_result r = kestav::load_stream(in, kestav::config_path, rows, facts,
                                                      kestav::settle_row,
                                                      kestav::stderr_observer());
    std::fclose(in);
    return r;
}

TEST(Config, ReadErrorEndsTheLoadSuccessfully) {
    module_entry rows[KESTAV_MAX_MODULES] = {};
    // The error cuts the second line short; a cut line (it could name a
    // truncated path) is not used.
    const kestav::load_result r =
        load_with_read_error("a=outputto=/dev/stdout\nb=outputto=/var/log/ne", rows);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.module_count, 1);
    EXPECT_STREQ(rows[0].outputto, "/dev/stdout");
    EXPECT_STREQ(rows[1].name, "");
    EXPECT_EQ(rows[1].outputto, nullptr);
    for (module_entry &row : rows) kestav::release_entry(row);
    // What load_config then says, once, about the line the error was in.
    EXPECT_EQ(r.line_no, 2);
    EXPECT_EQ(r.error, EIO);
    char text[320];
    ASSERT_TRUE(kestav::load_end_diagnostic(kt::config_path, r, text, sizeof text));
    EXPECT_STREQ(text, "\nload_config*** /tmp/kestav.conf line 2, using the lines before it: "
                       "Input/output error\n");

    // A read error right after a complete line is in the next line.
    const kestav::load_result next = load_with_read_error("a=\n", rows);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.module_count, 1);
    EXPECT_EQ(next.line_no, 2);
    for (module_entry &row : rows) kestav::release_entry(row);
}

constexpr const char *good = "a=outputto=/dev/stdout\n";

std::string refused(const char *why) {
    return std::string("\nload_config*** /tmp/kestav.conf ") + why + ", ignoring it\n";
}

struct link {
    std::string at, to;
    uid_t owner;
};

// Moves the configuration to `file` and puts the links of `chain` in place,
// each owned by its owner; false when they cannot be given away here.
bool linked(const std::string &file, const std::vector<link> &chain) {
    if (std::rename(kt::config_path, file.c_str()) != 0) return false;
    for (const link &l : chain) {
        if (symlink(l.to.c_str(), l.at.c_str()) != 0) return false;
        if (l.owner != geteuid() && lchown(l.at.c_str(), l.owner, l.owner) != 0) return false;
    }
    return true;
}

TEST(Config, RefusedFilesLeaveLoggingOff) {
    kt::temp_dir dir;
    const std::string target = dir.file("target.conf");
    // A link is trusted only as far as its owner: /tmp is open to every user,
    // and a link planted there would choose the file a program reads.
    const std::string hop = dir.file("hop");
    const std::string dir_name = dir.path().substr(dir.path().rfind('/') + 1);
    constexpr uid_t nobody = 65534;
    struct {
        const char *name;
        std::function<bool()> make;  // false: cannot be set up here
        std::string table;
        std::string err;
    } cases[] = {
        {"FIFO", [] { return mkfifo(kt::config_path, 0644) == 0; }, "off\n",
         refused("is not a regular file")},
        {"directory", [] { return mkdir(kt::config_path, 0755) == 0; }, "off\n",
         refused("is not a regular file")},
        {"link to a device", [] { return symlink("/dev/zero", kt::config_path) == 0; }, "off\n",
         refused("is not a regular file")},
        {"world-writable",
         [] {
             kt::write_config(good);
             return chmod(kt::config_path, 0666) == 0;
         },
         "off\n", refused("is writable by others")},
        {"owned by another user",
         [] {
             kt::write_config(good);
             return geteuid() == 0 && chown(kt::config_path, 65534, 65534) == 0;
         },
         "off\n", refused("is owned by another user")},
        {"group-writable",
         [] {
             kt::write_config(good);
             return chmod(kt::config_path, 0664) == 0;
         },
         "rows 1\na|/dev/stdout|0|-|-|stdout\n", ""},
        {"link to a good file",
         [&] {
             kt::write_config(good);
             return std::rename(kt::config_path, target.c_str()) == 0 &&
                    symlink(target.c_str(), kt::config_path) == 0;
         },
         "rows 1\na|/dev/stdout|0|-|-|stdout\n", ""},
        {"own links, relative targets",
         [&] {
             kt::write_config(good);
             return linked(target,
                           {{kt::config_path, dir_name + "/hop", 0}, {hop, "target.conf", 0}});
         },
         "rows 1\na|/dev/stdout|0|-|-|stdout\n", ""},
        {"planted link",
         [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, target, nobody}});
         },
         "off\n", refused("is a link owned by another user")},
        {"planted link further on",
         [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, hop, 0}, {hop, target, nobody}});
         },
         "off\n", refused("is a link owned by another user")},
        {"planted link to nothing",
         [&] {
             kt::write_config(good);
             return linked(target, {{kt::config_path, dir.file("missing"), nobody}});
         },
         "off\n", refused("is a link owned by another user")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::remove_config();
        std::remove(hop.c_str());
        if (!c.make()) {
            std::printf("skipped: %s (needs root)\n", c.name);
            continue;
        }
        const auto r = load_in_child();
        kt::remove_config();
        EXPECT_TRUE(kt::exited_0_with(r, c.table, c.err));
    }
}

std::string failed_at(int line, const char *why) {
    return "\nload_config*** /tmp/kestav.conf line " + std::to_string(line) + ": " + why +
           "; logging is off until the file loads\n";
}

// A failed load says why, in one line, at init and at a reload alike; the
// load's other effects stay (kestav_init returns 0, logging is off).
TEST(LoadFailure, EachReasonSaysSoOnceAtInitAndAtAReload) {
    const std::string name128(128, 'n');
    struct {
        const char *name;
        std::function<void()> make;
        int strdup_fails_at;  // 0: allocations succeed
        std::string table;
        std::string err;
    } cases[] = {
        {"no '='", [] { kt::write_config("a=\njust words\n"); }, 0, "off\n",
         failed_at(2, "no '='")},
        {"empty line", [] { kt::write_config("a=\n\nb=\n"); }, 0, "off\n",
         failed_at(2, "empty line")},
        {"white space after '='", [] { kt::write_config("a=\nb= level=INFO\n"); }, 0, "off\n",
         failed_at(2, "white space after '='")},
        {"module name too long", [&] { kt::write_config("a=\n" + name128 + "=\n"); }, 0, "off\n",
         failed_at(2, "module name longer than 127 characters")},
        // strdup: line 1's settings, line 2's settings, line 2's destination.
        {"no memory for the settings", [] { kt::write_config("a=\nb=outputto=/x\n"); }, 2, "off\n",
         "\nload_config*** /tmp/kestav.conf line 2, logging is off until the file loads: "
         "Cannot allocate memory\n"},
        {"no memory for a destination", [] { kt::write_config("a=\nb=outputto=/x\n"); }, 3, "off\n",
         "\nload_config*** /tmp/kestav.conf line 2, logging is off until the file loads: "
         "Cannot allocate memory\n"},
        // Reading the process's own memory at address 0 fails with EIO: a
        // read error on a file that passes every check (the process owns it).
        {"read error",
         [] {
             kt::remove_config();
             symlink("/proc/self/mem", kt::config_path);
         },
         0, "rows 0\n",
         "\nload_config*** /tmp/kestav.conf line 1, using the lines before it: "
         "Input/output error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_TRUE(kt::exited_0_with(kt::run_child([&] {
                                          strdup_fails_at = c.strdup_fails_at;
                                          KT_REQUIRE(kestav_init() == 0);
                                          std::fputs(table_text().c_str(), stdout);
                                          return 0;
                                      }),
                                      c.table, c.err))
            << "at init";
        kt::write_config("a=\n");
        EXPECT_TRUE(kt::exited_0_with(kt::run_child([&] {
                                          KT_REQUIRE(kestav_init() == 0);
                                          c.make();
                                          KT_REQUIRE(raise(SIGUSR2) == 0);
                                          strdup_fails_at = c.strdup_fails_at;
                                          KT_REQUIRE(_kestav("a.c", 1, "a", nullptr, 1, "x") == 0);
                                          std::fputs(table_text().c_str(), stdout);
                                          return 0;
                                      }),
                                      c.table, c.err))
            << "at a reload";
    }
}

TEST(LoadFailure, AMissingFileIsSilentOneThatCannotBeOpenedIsNot) {
    kt::remove_config();
    EXPECT_TRUE(kt::exited_0_with(load_in_child(), "off\n", ""));
    kt::write_config("a=\n");
    EXPECT_TRUE(kt::exited_0_with(kt::run_child([] {
                                      KT_REQUIRE(kestav_init() == 0);
                                      kt::remove_config();
                                      KT_REQUIRE(raise(SIGUSR2) == 0);
                                      KT_REQUIRE(_kestav("a.c", 1, "a", nullptr, 1, "x") == 0);
                                      std::fputs(table_text().c_str(), stdout);
                                      return 0;
                                  }),
                                  "off\n", ""));

    // Root may read any file, so as root the child loads as nobody, who owns it.
    constexpr uid_t nobody = 65534;
    const bool as_root = geteuid() == 0;
    kt::write_config("a=\n");
    ASSERT_EQ(chmod(kt::config_path, 0200), 0);
    if (as_root) {
        ASSERT_EQ(chown(kt::config_path, nobody, nobody), 0);
    }
    EXPECT_TRUE(kt::exited_0_with(kt::run_child([&] {
                                      if (as_root)
                                          KT_REQUIRE(setgid(nobody) == 0 && setuid(nobody) == 0);
                                      KT_REQUIRE(kestav_init() == 0);
                                      std::fputs(table_text().c_str(), stdout);
                                      return 0;
                                  }),
                                  "off\n",
                                  "\nload_config*** /tmp/kestav.conf: Permission denied\n"));
    kt::remove_config();
}

// The file read is the one whose links were judged: a planted link swapped
// in between the check and the open cannot slip another file in.
TEST(Config, ALinkSwappedDuringTheCheckCannotSlipAnotherFileIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
    kt::temp_dir dir;
    const std::string good_file = dir.file("good.conf"), planted_file = dir.file("planted.conf");
    const std::string next = dir.file("next");
    kt::write_config("good=\n");
    ASSERT_EQ(std::rename(kt::config_path, good_file.c_str()), 0);
    kt::write_config("planted=\n");  // root's own file: only the link that leads to it is foreign
    ASSERT_EQ(std::rename(kt::config_path, planted_file.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            for (bool planted : {false, true}) {
                if (symlink((planted ? planted_file : good_file).c_str(), next.c_str()) != 0)
                    return;
                if (planted && lchown(next.c_str(), 65534, 65534) != 0) return;
                if (std::rename(next.c_str(), kt::config_path) != 0) return;
            }
        }
    });
    int accepted = 0, refused_links = 0;
    for (int i = 0; i < 20000; ++i) {
        const char *refusal = nullptr;
        const int fd = kestav::open_config(kt::config_path, &refusal);
        std::FILE *in = fd >= 0 ? fdopen(fd, "r") : nullptr;
        if (in == nullptr) {
            refused_links += refusal != nullptr &&
                             std::strcmp(refusal, "is a link owned by another user") == 0;
            continue;
        }
        char line[32] = {};
        EXPECT_NE(std::fgets(line, sizeof line, in), nullptr);
        std::fclose(in);
        EXPECT_STREQ(line, "good=\n");
        ++accepted;
    }
    stop = true;
    swapper.join();
    kt::remove_config();
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused_links, 0);
}

}  // namespace
