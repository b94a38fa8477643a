// A line that the disk takes only in part: the call is negative, and the
// fragment it leaves ends a line of its own, so that no later line, once
// there is room again, continues it. The disk is a tmpfs of a few pages,
// mounted in a private mount namespace of the child.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes to path until the file system has no room left, not a byte.
bool fill(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) == 1) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

TEST(ShortWrite, AFragmentNeverGluesTheNextLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system";
    kt::temp_dir dir;
    const std::string disk = dir.file("disk");
    const std::string log = disk + "/app.log";
    kt::write_config("app=outputto=" + log + "\n");
    const std::string long_message = kt::stress_message(0, 1, 8000);
    const auto r = kt::run_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::printf("no mount namespace\n");
            return 0;
        }
        KT_REQUIRE(mkdir(disk.c_str(), 0755) == 0);
        KT_REQUIRE(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") == 0);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "app", nullptr, KESTAV_LEVEL_INFO, "BEFORE") > 0);
        // The log file's page has room for part of the next line only.
        KT_REQUIRE(fill(disk + "/filler"));
        KT_REQUIRE(
            _kestav("a.c", 2, "app", nullptr, KESTAV_LEVEL_INFO, "%s", long_message.c_str()) < 0);
        // No room at all: refused, nothing written.
        KT_REQUIRE(_kestav("a.c", 3, "app", nullptr, KESTAV_LEVEL_INFO, "NO-ROOM") < 0);
        KT_REQUIRE(unlink((disk + "/filler").c_str()) == 0);
        KT_REQUIRE(_kestav("a.c", 4, "app", nullptr, KESTAV_LEVEL_INFO, "AFTER") > 0);
        const std::string text = kt::read_file(log);
        // Released first: it keeps the file's directory open, below /tmp.
        kestav_uninit();
        KT_REQUIRE(umount(disk.c_str()) == 0);

        std::vector<std::string_view> lines;
        KT_REQUIRE(kt::split_lines(text, lines));
        KT_REQUIRE(lines.size() == 3);
        kt::parsed_line p;
        KT_REQUIRE(kt::parse_log_line(lines[0], p) && p.message == "BEFORE");
        // The fragment: the start of the long line, ended by a newline of its own.
        const std::string whole = kt::log_line("INFO", "a.c", 2, "app", nullptr, long_message);
        const std::string fragment = kt::mask_stamps(std::string(lines[1]));
        KT_REQUIRE(fragment.size() > 100 && fragment.size() < whole.size() - 1);
        KT_REQUIRE(whole.compare(0, fragment.size(), fragment) == 0);
        KT_REQUIRE(kt::parse_log_line(lines[2], p) && p.message == "AFTER" && p.line == 4);
        return 0;
    });
    if (r.out == "no mount namespace\n") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

}  // namespace
