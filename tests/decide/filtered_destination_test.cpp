// A message that its filters drop still leaves a file destination existing,
// created as a written message would create it, but opens nothing that is
// already there: not the file, not a FIFO. Opens are watched with inotify.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The inotify events of one directory, as letters: o open, c create, w write.
class watched_dir {
public:
    explicit watched_dir(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CREATE | IN_MODIFY);
    }
    ~watched_dir() { close(fd_); }
    std::string events() const {
        std::string seen;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                seen += (e->mask & IN_CREATE) ? 'c' : (e->mask & IN_MODIFY) ? 'w' : 'o';
                p += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }

private:
    int fd_;
};

TEST(FilteredDestination, CreatesWhatIsMissingAndOpensNothingThatExists) {
    const kt::temp_dir dir;
    const std::string log = dir.file("x.log"), fifo = dir.file("x.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kt::write_config("file=outputto=" + log + ":level=ERROR\nfifo=outputto=" + fifo +
                     ":level=ERROR\n");
    const kt::child_result r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        const watched_dir watch(dir.path());
        umask(022);
        // Missing: created (mode 0666 less the umask), nothing written.
        KT_REQUIRE(kestav_info("file", nullptr, "dropped") == 0);
        KT_REQUIRE(watch.events() == "co");
        struct stat st;
        KT_REQUIRE(stat(log.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 && st.st_size == 0);
        // There: neither the file nor the FIFO is opened.
        KT_REQUIRE(kestav_info("file", nullptr, "dropped") == 0);
        KT_REQUIRE(kestav_debug("fifo", nullptr, "dropped") == 0);
        KT_REQUIRE(watch.events() == "");
        // A written message opens and writes as before.
        KT_REQUIRE(kestav_error("file", nullptr, "kept") > 0);
        KT_REQUIRE(watch.events() == "ow");
        kestav_uninit();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
