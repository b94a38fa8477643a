// The configuration file: the cases of tests/cases/config (line rules,
// settings, limits), read errors, and which files are refused. Each load runs
// through kestav_init in a child, which prints the module table it finds.
#include "harness.h"
#include "config_loader.h"
#include "module_table.h"
#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string table_text() {
    return kt::table_text(!kestav::g_state.config_invalid, g_allmodules, kestav::g_state.module_count);
}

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
    const kestav::load_result r = kestav::load_stream(in, rows, kestav::stderr_observer());
    std::fclose(in);
    return r;
}

TEST(Config, ReadErrorEndsTheLoadSuccessfully) {
    module_entry rows[KESTAV_MAX_MODULES] = {};
    // The error cuts the second line short; a cut line (it could name a
    // truncated path) is not used.
    const kestav::load_result r = load_with_read_error("a=outputto=/dev/stdout\nb=outputto=/var/log/ne", rows);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.module_count, 1);
    EXPECT_STREQ(rows[0].outputto, "/dev/stdout");
    EXPECT_STREQ(rows[1].name, "");
    EXPECT_EQ(rows[1].outputto, nullptr);
    for (module_entry &row : rows) kestav::release_entry(row);
}

constexpr const char *good = "a=outputto=/dev/stdout\n";

std::string refused(const char *why) {
    return std::string("\nload_config*** /tmp/kestav.conf ") + why + ", ignoring it\n";
}

TEST(Config, RefusedFilesLeaveLoggingOff) {
    kt::temp_dir dir;
    const std::string target = dir.file("target.conf");
    struct {
        const char *name;
        std::function<bool()> make;  // false: cannot be set up here
        std::string table;
        std::string err;
    } cases[] = {
        {"FIFO", [] { return mkfifo(kt::config_path, 0644) == 0; }, "off\n", refused("is not a regular file")},
        {"directory", [] { return mkdir(kt::config_path, 0755) == 0; }, "off\n", refused("is not a regular file")},
        {"link to a device", [] { return symlink("/dev/zero", kt::config_path) == 0; }, "off\n",
         refused("is not a regular file")},
        {"world-writable", [] { kt::write_config(good); return chmod(kt::config_path, 0666) == 0; }, "off\n",
         refused("is writable by others")},
        {"owned by another user",
         [] { kt::write_config(good); return geteuid() == 0 && chown(kt::config_path, 65534, 65534) == 0; }, "off\n",
         refused("is owned by another user")},
        {"group-writable", [] { kt::write_config(good); return chmod(kt::config_path, 0664) == 0; },
         "rows 1\na|/dev/stdout|0|-|-\n", ""},
        {"link to a good file", [&] {
             kt::write_config(good);
             return std::rename(kt::config_path, target.c_str()) == 0 && symlink(target.c_str(), kt::config_path) == 0;
         }, "rows 1\na|/dev/stdout|0|-|-\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::remove_config();
        if (!c.make()) {
            std::printf("skipped: %s (needs root)\n", c.name);
            continue;
        }
        const auto r = load_in_child();
        kt::remove_config();
        EXPECT_TRUE(kt::exited_0_with(r, c.table, c.err));
    }
}

}  // namespace
