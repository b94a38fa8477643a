// A FIFO as a file destination: the library is never its own reader, a call
// never waits for one, and a positive result means the whole line is in the
// pipe. Without a reader nothing is written (0, as for a destination that
// cannot be opened); a full pipe refuses the line whole (negative); a line
// longer than PIPE_BUF, which the pipe could take in part only, is refused
// whole.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Everything the pipe holds now, without waiting.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

// The message that makes a line of exactly `length` bytes for module "f" at a.c:1.
std::string message_for_line_of(std::size_t length) {
    const std::size_t header = kt::log_line("INFO", "a.c", 1, "f", nullptr, "").size() + 14;
    return std::string(length - header, 'm');
}

// Module "f" logs to the FIFO app.fifo.
class FifoDestination : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        kt::write_config("f=outputto=" + fifo + "\n");
    }
    kt::temp_dir dir;
    const std::string fifo = dir.file("app.fifo");
};

TEST_F(FifoDestination, WithoutAReaderNothingIsWrittenAndNothingWaits) {
    const auto r = kt::run_child([&] {
        alarm(20);
        KT_REQUIRE(kestav_init() == 0);
        for (int i = 0; i < 2000; ++i)
            KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "line %d", i) == 0);
        KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "%s",
                           std::string(70000, 'x').c_str()) == 0);
        // A reader that comes later finds nothing.
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        KT_REQUIRE(in >= 0);
        KT_REQUIRE(drain(in).empty());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// A reader that holds the FIFO open and reads only at the end: the calls
// that fill the pipe return at once, and exactly the lines reported written
// are there, whole and in order.
TEST_F(FifoDestination, AFullPipeRefusesTheLineWholeAndNeverBlocks) {
    const auto r = kt::run_child([&] {
        alarm(20);
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        KT_REQUIRE(in >= 0);
        KT_REQUIRE(kestav_init() == 0);
        std::vector<long> written;
        int refused = 0;
        // Lines of about 100 bytes to 3 KB: several pipe pages, filled unevenly.
        for (long seq = 0; seq < 2000; ++seq) {
            const std::string msg = kt::stress_message(0, seq, 50 + (seq * 37) % 3000);
            const int n = _kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "%s", msg.c_str());
            KT_REQUIRE(n != 0);
            if (n > 0) written.push_back(seq);
            refused += n < 0;
        }
        KT_REQUIRE(refused > 0);
        const std::string got = drain(in);
        std::vector<std::string_view> lines;
        KT_REQUIRE(kt::split_lines(got, lines));
        KT_REQUIRE(lines.size() == written.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            kt::parsed_line p;
            KT_REQUIRE(kt::parse_log_line(lines[i], p));
            KT_REQUIRE(kt::check_stress_message(p.message, 0) == written[i]);
        }
        // Emptied, the pipe takes lines again.
        KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "again") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// Up to PIPE_BUF bytes a line goes into the pipe in one piece or not at all;
// a longer one is refused whole, even when the pipe has room, and the calls
// return without waiting for the reader.
TEST_F(FifoDestination, LinesLongerThanPipeBufAreRefusedWhole) {
    const std::string longest = message_for_line_of(PIPE_BUF);
    const auto r = kt::run_child([&] {
        alarm(20);
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        KT_REQUIRE(in >= 0);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "%s", longest.c_str()) ==
                   PIPE_BUF);
        KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "%sm", longest.c_str()) < 0);
        KT_REQUIRE(_kestav("a.c", 1, "f", nullptr, KESTAV_LEVEL_INFO, "%s",
                           std::string(70000, 'x').c_str()) < 0);
        std::printf("%s", drain(in).c_str());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "a.c", 1, "f", nullptr, longest), ""));
}

}  // namespace
