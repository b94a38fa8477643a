// A system logger that pauses: a line that cannot be sent without waiting
// waits the bound once, then waits in the process's backlog for that
// destination; later calls, the final release and the process's exit hand
// it over, in order. A backlog that is full drops the newest lines, counts
// them and says so in a record of its own before the next one.
#include "datagram_receiver.h"
#include "harness.h"
#include "syslog_record.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The library's bound for one wait, and what the call may add to it.
constexpr auto bound_and_margin = 60ms;

std::int32_t log_info(const std::string &message) {
    return _kestav("x.c", 7, "app", nullptr, KESTAV_LEVEL_INFO, "%s", message.c_str());
}

bool is_line(const std::string &record, const std::string &message) {
    return record.ends_with("]: INFO:(x.c,7) app: " + message);
}

// The first of `from` records that is not line `first + k` for the k-th:
// records.size() when they are all in order.
std::size_t first_out_of_order(const std::vector<std::string> &records, int first,
                               std::size_t from = 0) {
    for (std::size_t i = from; i < records.size(); ++i)
        if (!is_line(records[i], "line " + std::to_string(first + static_cast<int>(i - from))))
            return i;
    return records.size();
}

// A logger that stops reading for 300 ms while the program logs 2,000 lines a
// second: no line is lost, every one arrives in order, and no call waits
// longer than the bound.
TEST(SystemLoggerBacklog, APauseOf300msAt2000LinesASecondLosesNothing) {
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        constexpr int lines = 4000;
        clock_type::duration slowest{};
        int lost = 0;
        const auto start = clock_type::now();
        for (int i = 0; i < lines; ++i) {
            std::this_thread::sleep_until(start + i * 500us);
            if (i == 1000) logger.pause();
            if (i == 1600) logger.resume();  // 300 ms later
            const auto before = clock_type::now();
            // Sent (its length) or kept for later (0); never lost.
            lost += log_info("line " + std::to_string(i)) < 0;
            slowest = std::max(slowest, clock_type::now() - before);
        }
        const std::vector<std::string> got = logger.records(lines);
        if (lost != 0 || got.size() != lines || first_out_of_order(got, 0) != got.size()) {
            std::fprintf(stderr,
                         "%d calls lost their line, %zu of %d arrived, in order up to %zu\n", lost,
                         got.size(), lines, first_out_of_order(got, 0));
            return 1;
        }
        KT_REQUIRE(slowest < bound_and_margin);
        KT_REQUIRE(logger.quiet());
        return kestav_uninit();
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// The count record: "write_to_system_logger*** PATH: N records dropped from
// STAMP to STAMP, the backlog being full", warning, facility user; the
// number it says, or -1.
long dropped_said(const std::string &record, const std::string &path) {
    kt::syslog_record rec;
    if (!kt::parse_syslog_record(record, rec) || rec.priority != (LOG_USER | LOG_WARNING) ||
        rec.pid != getpid()) {
        return -1;
    }
    const std::string head = "write_to_system_logger*** " + path + ": ";
    const std::string_view body = rec.body;
    constexpr std::string_view tail = ", the backlog being full";
    if (!body.starts_with(head) || !body.ends_with(tail)) return -1;
    const std::string rest(body.substr(head.size(), body.size() - head.size() - tail.size()));
    char *end = nullptr;
    const long n = std::strtol(rest.c_str(), &end, 10);
    // " records dropped from Mmm dd hh:mm:ss to Mmm dd hh:mm:ss"
    const std::string_view words = end;
    if (!words.starts_with(" records dropped from ") ||
        words.size() != std::string_view(" records dropped from ").size() + 15 + 4 + 15 ||
        words.substr(words.size() - 19, 4) != " to ") {
        return -1;
    }
    return n;
}

// A logger that reads nothing for 5 s while the program logs at full speed:
// the lines the backlog holds wait, the newer ones are dropped (each call
// says so: -1), and once the logger reads again, the backlog arrives whole
// and in order, then one record that says how many were dropped, then the
// next line. The stall is said once on stderr.
TEST(SystemLoggerBacklog, ALongPauseDropsOnlyTheExcessAndSaysHowMany) {
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        logger.pause();
        const auto paused = clock_type::now();
        constexpr int lines = 100000;
        int sent = 0, kept = 0, first_lost = -1, lost = 0;
        clock_type::duration waits{};
        for (int i = 0; i < lines; ++i) {
            const auto before = clock_type::now();
            const std::int32_t n = log_info("line " + std::to_string(i));
            const auto took = clock_type::now() - before;
            KT_REQUIRE(took < bound_and_margin);
            if (took > 10ms) waits += took;
            if (n > 0) {
                KT_REQUIRE(kept == 0 && lost == 0);  // sent only before the backlog begins
                ++sent;
            } else if (n == 0) {
                KT_REQUIRE(lost == 0);  // the newest are dropped, never the held ones
                ++kept;
            } else {
                if (first_lost < 0) first_lost = i;
                ++lost;
            }
        }
        // One wait, then none: the backlog takes the lines at once.
        KT_REQUIRE(waits < 200ms);
        KT_REQUIRE(kept > 1000 && first_lost == sent + kept && lost == lines - first_lost);
        std::this_thread::sleep_until(paused + 5s);
        logger.resume();
        // Once the logger has read its queue, there is room for the next line.
        KT_REQUIRE(logger.records(static_cast<std::size_t>(sent)).size() >=
                   static_cast<std::size_t>(sent));
        const std::int32_t after = log_info("after the pause");
        KT_REQUIRE(after >= 0);
        KT_REQUIRE(kestav_uninit() == 0);  // hands over what is still held
        const std::vector<std::string> got = logger.records(first_lost + 2);
        KT_REQUIRE(got.size() == static_cast<std::size_t>(first_lost + 2));
        KT_REQUIRE(first_out_of_order(got, 0) == static_cast<std::size_t>(first_lost));
        KT_REQUIRE(dropped_said(got[first_lost], path) == lost);
        KT_REQUIRE(is_line(got.back(), "after the pause"));
        KT_REQUIRE(logger.quiet());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "",
                                  "\nwrite_to_system_logger*** module app: " + path +
                                      ": the logger reads nothing and the backlog is full: records "
                                      "dropped\n"));
}

// The lines held when the program ends are handed over by the final release,
// or by exit(3) when the program never calls it, once the logger reads
// again; a forked child does not send its parent's.
struct ending_case {
    const char *name;
    void (*end)();
};

const ending_case ending_cases[] = {
    {"FinalRelease", [] { _exit(kestav_uninit()); }},
    {"Exit", [] { std::exit(0); }},
};

void PrintTo(const ending_case &c, std::ostream *os) { *os << c.name; }

class SystemLoggerBacklogEnd : public ::testing::TestWithParam<ending_case> {};

TEST_P(SystemLoggerBacklogEnd, HandsOverWhatIsHeld) {
    const ending_case &c = GetParam();
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        // The program is forked before the logger's thread starts: a child
        // of a threaded process may not run exit(3) under a sanitizer.
        int ready[2], held[2], go[2];
        KT_REQUIRE(pipe(ready) == 0 && pipe(held) == 0 && pipe(go) == 0);
        constexpr int lines = 300;
        const pid_t program = fork();
        if (program == 0) {
            alarm(20);  // a program stuck on the logger ends all the same
            close(ready[1]);
            close(held[0]);
            close(go[1]);
            char up;
            if (read(ready[0], &up, 1) != 1) _exit(9);
            if (kestav_init() != 0) _exit(2);
            int kept = 0;
            for (int i = 0; i < lines; ++i) {
                const std::int32_t n = log_info("line " + std::to_string(i));
                if (n < 0) _exit(3);
                kept += n == 0;
            }
            if (kept == 0) _exit(4);
            // A child of the program, with the program's backlog in its
            // memory, sends only its own line, and its final release waits
            // for nothing.
            const pid_t child = fork();
            if (child == 0) {
                char byte;
                if (read(go[0], &byte, 1) != 1) _exit(5);
                log_info("from the child");
                const auto before = clock_type::now();
                kestav_uninit();
                _exit(clock_type::now() - before < 20ms ? 0 : 6);
            }
            if (write(held[1], "h", 1) != 1) _exit(7);
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                _exit(8);
            }
            c.end();
        }
        kt::datagram_receiver logger(path, kt::datagram_receiver::draining);
        logger.pause();
        KT_REQUIRE(write(ready[1], "r", 1) == 1);
        close(ready[0]);
        close(held[1]);
        close(go[0]);
        char byte;
        const bool holding = read(held[0], &byte, 1) == 1;  // not when the program ended
        logger.resume();
        KT_REQUIRE(!holding || write(go[1], "g", 1) == 1);
        close(go[1]);
        int status = 0;
        KT_REQUIRE(waitpid(program, &status, 0) == program);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "program status %d\n", status);
            return 1;
        }
        std::vector<std::string> got = logger.records(lines + 1);
        KT_REQUIRE(got.size() == lines + 1);
        // The child's line comes wherever it came; the program's in order.
        const auto child_line = std::find_if(got.begin(), got.end(), [](const std::string &s) {
            return is_line(s, "from the child");
        });
        KT_REQUIRE(child_line != got.end());
        got.erase(child_line);
        KT_REQUIRE(first_out_of_order(got, 0) == got.size());
        KT_REQUIRE(logger.quiet());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

INSTANTIATE_TEST_SUITE_P(Endings, SystemLoggerBacklogEnd, ::testing::ValuesIn(ending_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A logger that is gone (no socket, or nobody at it) is not paused: lines to
// it fail at once and are not held, as syslog(3) drops them.
TEST(SystemLoggerBacklog, ALoggerThatIsGoneGetsNothingHeld) {
    const kt::temp_dir dir;
    const std::string path = dir.file("app.sock");
    kt::write_config("app=outputto=socket=" + path + "\n");
    const kt::child_result r = kt::run_child([&] {
        std::optional<kt::datagram_receiver> logger;
        logger.emplace(path, kt::datagram_receiver::draining);
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(log_info("line 0") > 0);
        logger.reset();
        for (int i = 0; i < 3; ++i) {
            const auto before = clock_type::now();
            KT_REQUIRE(log_info("gone") < 0);
            KT_REQUIRE(clock_type::now() - before < 10ms);
        }
        logger.emplace(path, kt::datagram_receiver::draining);
        KT_REQUIRE(log_info("line 1") > 0);
        const std::vector<std::string> got = logger->records(1);
        KT_REQUIRE(got.size() == 1 && is_line(got[0], "line 1"));
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(logger->quiet());
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "",
                                  "\nwrite_to_system_logger*** module app: " + path +
                                      ": No such file or directory\n"));
}

}  // namespace
