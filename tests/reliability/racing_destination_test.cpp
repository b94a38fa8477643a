// Another user swaps what a root program's destinations lead to while it
// logs at full speed from two threads: links to root's secret and to a
// root directory, their own directories, FIFOs and files, and root's own
// directory renamed away and back, in a directory writable by their group
// (no sticky bit: the kernel's protected_* sysctls do not cover it) and in
// a sticky one. No root byte may reach anything they chose: root's secret,
// a root directory their link leads to, their FIFOs, their files and
// directories. Lines go only to root's files in root's directories.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr gid_t nogroup = kt::other_uid;
constexpr auto race_for = std::chrono::milliseconds(2000);

// Reads whatever reaches a FIFO of theirs, without waiting.
long drain(int fd) {
    char buf[4096];
    long got = 0;
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got += n;
    return got;
}

// The other user's side, in a child that has become them: swaps until the
// time is up; returns how many bytes their FIFOs received.
long swap_as_them(const std::string &d) {
    const std::string sub = d + "/groupw/sub", aside = d + "/groupw/sub.root";
    const std::string mine = d + "/groupw/mine", sticky = d + "/sticky/app.log";
    const std::string fifo = d + "/groupw/fifo", tmp = d + "/sticky/next";
    if (mkfifo(fifo.c_str(), 0666) != 0 || mkdir(mine.c_str(), 0777) != 0 ||
        mkfifo((mine + "/app.log").c_str(), 0666) != 0) {
        return -1;
    }
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int reader2 = open((mine + "/app.log").c_str(), O_RDONLY | O_NONBLOCK);
    long got = 0;
    const auto end = std::chrono::steady_clock::now() + race_for;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Root's directory aside, and in its place: a link to a root
        // directory, their directory holding their FIFO, or a link to it.
        if (rename(sub.c_str(), aside.c_str()) == 0) {
            switch (i % 3) {
            case 0: symlink((d + "/victim").c_str(), sub.c_str()); break;
            case 1: rename(mine.c_str(), sub.c_str()); break;
            case 2: symlink(mine.c_str(), sub.c_str()); break;
            }
            got += drain(reader) + drain(reader2);
            if (i % 3 == 1) {
                rename(sub.c_str(), mine.c_str());
            } else {
                unlink(sub.c_str());
            }
            rename(aside.c_str(), sub.c_str());  // root's lines may flow again
        }
        // In the sticky directory: their link to root's secret, their FIFO
        // and their file take turns at the destination.
        switch (i % 3) {
        case 0: symlink((d + "/secret").c_str(), tmp.c_str()); break;
        case 1: link(fifo.c_str(), tmp.c_str()); break;
        case 2: close(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)); break;
        }
        rename(tmp.c_str(), sticky.c_str());
        got += drain(reader) + drain(reader2);
    }
    got += drain(reader) + drain(reader2);
    return got;
}

TEST(RacingDestination, NoRootByteReachesWhatAnotherUserChose) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    const kt::temp_dir dir(kt::private_base());
    const std::string d = dir.path();
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    {
        const int fd = open((d + "/secret").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "secret\n", 7), 7);
        close(fd);
    }
    for (const auto &[sub, mode] :
         {std::pair{"groupw", 0775}, {"groupw/sub", 0755}, {"sticky", 01777}, {"victim", 0755}}) {
        ASSERT_EQ(mkdir((d + "/" + sub).c_str(), 0700), 0);
        ASSERT_EQ(chmod((d + "/" + sub).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(chown((d + "/groupw").c_str(), 0, nogroup), 0);
    // Theirs before the load: root never makes the sticky destination.
    ASSERT_TRUE(kt::as_other_user(
        [&] { return symlink((d + "/secret").c_str(), (d + "/sticky/app.log").c_str()) == 0; }));
    kt::write_config("below=outputto=" + d + "/groupw/sub/app.log\nshared=outputto=" + d +
                     "/sticky/app.log\n");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        const pid_t them = fork();
        if (them == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kt::other_uid) != 0 ||
                setuid(kt::other_uid) != 0) {
                _exit(2);
            }
            const long got = swap_as_them(d);
            _exit(write(report[1], &got, sizeof got) == sizeof got ? 0 : 3);
        }
        std::atomic<bool> running{true};
        std::vector<std::thread> threads;
        for (const char *module : {"below", "shared"}) {
            threads.emplace_back([&running, module] {
                while (running) _kestav("r.c", 1, module, nullptr, KESTAV_LEVEL_ERROR, "root's");
            });
        }
        int status = 0;
        KT_REQUIRE(waitpid(them, &status, 0) == them && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0);
        running = false;
        for (std::thread &t : threads) t.join();
        kestav_uninit();
        return 0;
    });
    kt::remove_config();
    long reached = -1;
    ASSERT_EQ(read(report[0], &reached, sizeof reached), static_cast<ssize_t>(sizeof reached));
    close(report[0]);
    close(report[1]);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(reached, 0) << "bytes in their FIFOs";
    EXPECT_EQ(kt::read_file(d + "/secret"), "secret\n");
    EXPECT_TRUE(fs::is_empty(d + "/victim"));
    // Root's lines are only in root's files in root's directories.
    for (const auto &e : fs::recursive_directory_iterator(d)) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (!S_ISREG(st.st_mode) || e.path() == d + "/secret") continue;
        struct stat parent {};
        ASSERT_EQ(lstat(e.path().parent_path().c_str(), &parent), 0);
        if (st.st_uid != 0 || parent.st_uid != 0) {
            EXPECT_EQ(st.st_size, 0) << e.path();
        }
    }
}

}  // namespace
