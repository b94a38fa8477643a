// One process logs, from one thread or from eight, while another keeps
// sending it SIGUSR2 and swapping the configuration between two valid files:
// nothing may crash, be lost, be torn, be written twice, or land anywhere but
// a destination that one of the two files names. One destination is a file,
// the other standard output on a pipe that a slow reader drains, so the
// signals also land while the logger is blocked in a write. Each call is
// decided by one of the two files: a DEBUG line, which only the second file
// lets through, never reaches the first file's destination. In one variant,
// two more threads keep taking and releasing nested initialisations.
#include "harness.h"
#include "log_lines.h"
#include "storm_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct storm_case {
    const char *name;
    int threads;
    int lines_per_thread;
    bool nested_initialisations;  // two more threads pairing kestav_init and kestav_uninit
    int min_signals;              // at least this many land while the lines are written
};

using kt::is_debug;
using kt::length_of;
using kt::line_of;
using kt::swap_config;

// One writer's lines; false if an INFO line was not written. The writer
// keeps pace with the storm, so that at least `signals` signals land while the
// lines are written however the machine shares its cores out: before line
// seq, it waits for seq/count of them to have been sent.
bool log_lines(int writer, int count, const std::atomic<int> &sent, int signals) {
    bool all = true;
    for (int seq = 0; seq < count; ++seq) {
        while (sent.load(std::memory_order_relaxed) < static_cast<long>(signals) * seq / count) {
            sched_yield();
        }
        const std::string msg = kt::stress_message(writer, seq, length_of(seq));
        const std::uint32_t level = is_debug(seq) ? KESTAV_LEVEL_DEBUG : KESTAV_LEVEL_INFO;
        const std::int32_t n = _kestav("storm.c", static_cast<std::int32_t>(line_of(writer, seq)),
                                       "storm", "tick", level, "%s", msg.c_str());
        if (n <= 0 && level == KESTAV_LEVEL_INFO) all = false;
    }
    return all;
}

// The pipes between the logger and the process that sends the storm.
struct storm_pipes {
    std::atomic<int> *sent;  // signals sent so far, in memory both processes share
    int ready[2];            // logger -> sender: the handler is in place
    int done[2];             // logger -> sender: the writers are done, stop
    int quiet[2];            // sender -> logger: no signal follows
};

int run_logger(const storm_case &c, const storm_pipes &p) {
    if (kestav_init() != 0) return 2;
    // The handler is in place: the storm may start.
    if (write(p.ready[1], "x", 1) != 1) return 3;
    std::atomic<bool> all{true}, logging{true};
    std::vector<std::thread> writers, lifecycle;
    for (int w = 0; w < c.threads; ++w) {
        writers.emplace_back([&, w] {
            if (!log_lines(w, c.lines_per_thread, *p.sent, c.min_signals)) all = false;
        });
    }
    std::atomic<int> nested_failures{0};
    for (int t = 0; c.nested_initialisations && t < 2; ++t) {
        lifecycle.emplace_back([&] {
            while (logging) {
                if (kestav_init() != 0) ++nested_failures;
                kestav_init();
                kestav_uninit();
                kestav_uninit();
            }
        });
    }
    for (std::thread &t : writers) t.join();
    logging = false;
    for (std::thread &t : lifecycle) t.join();
    // Once the storm is over, a module no file names takes any reload still pending.
    char ack;
    if (write(p.done[1], "d", 1) != 1 || read(p.quiet[0], &ack, 1) != 1) return 3;
    _kestav("storm.c", 1, "unnamed", nullptr, KESTAV_LEVEL_INFO, "reload");
    kestav_uninit();
    // The count is back at 0: the release above was the final one.
    const bool released = _kestav("storm.c", 1, "storm", "tick", KESTAV_LEVEL_INFO, "after") == 0;
    if (std::fflush(stdout) != 0) return 5;
    if (nested_failures != 0 || !released) return 6;
    return all ? 0 : 4;
}

// Copies the pipe to a file, pausing after each read so that the pipe fills.
int run_reader(int fd, const std::string &capture) {
    std::FILE *out = std::fopen(capture.c_str(), "w");
    if (out == nullptr) return 1;
    char buf[4096];
    const timespec nap{0, 20 * 1000};
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
        nanosleep(&nap, nullptr);
    }
    return std::fclose(out) == 0 ? 0 : 3;
}

// Runs body in a forked child that exits with its result.
template <typename Body>
pid_t spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

struct storm_figures {
    int signals = 0;
    int swaps = 0;
};

class ReloadStorm : public ::testing::TestWithParam<storm_case> {};

TEST_P(ReloadStorm, EveryLineWholeOnceAndInAConfiguredDestination) {
    const storm_case &c = GetParam();
    const kt::temp_dir dir, capture_dir;
    const std::string a_log = dir.file("a.log"), captured = capture_dir.file("stdout");
    // Both files let the logged messages through, by different rules.
    const std::string conf_a = "# first\nstorm=outputto=" + a_log +
                               ":level=INFO:modules=tick*:files=storm.c\nother=outputto=" +
                               dir.file("other.log") + "\n";
    const std::string conf_b =
        "other=level=CRIT\nstorm=modules=tick:outputto=/dev/stdout:level=DEBUG\n";
    const std::string scratch = dir.file("next.conf");
    const std::string figures_path = capture_dir.file("figures");

    kt::write_config(conf_a);
    const kt::child_result r = kt::run_child([&] {
        int out[2];
        if (pipe(out) != 0) return 10;
        const pid_t reader = spawn([&] {
            close(out[1]);
            return run_reader(out[0], captured);
        });
        storm_pipes p;
        void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return 10;
        p.sent = new (shared) std::atomic<int>(0);
        if (pipe(p.ready) != 0 || pipe(p.done) != 0 || pipe(p.quiet) != 0) return 10;
        const pid_t logger = spawn([&] {
            close(out[0]);
            if (dup2(out[1], 1) < 0) return 12;
            close(out[1]);
            return run_logger(c, p);
        });
        if (reader < 0 || logger < 0) return 11;
        close(out[0]);
        close(out[1]);
        char c;
        if (read(p.ready[0], &c, 1) != 1) return 12;
        fcntl(p.done[0], F_SETFL, O_NONBLOCK);

        storm_figures fig;
        int status = 0;
        const timespec pause{0, 20 * 1000};
        while (waitpid(logger, &status, WNOHANG) == 0) {
            if (read(p.done[0], &c, 1) == 1) {
                if (write(p.quiet[1], "q", 1) != 1) return 13;
                waitpid(logger, &status, 0);
                break;
            }
            kill(logger, SIGUSR2);
            p.sent->fetch_add(1, std::memory_order_relaxed);
            if (++fig.signals % 8 == 0) {
                swap_config(scratch, fig.swaps % 2 == 0 ? conf_b : conf_a);
                ++fig.swaps;
            }
            nanosleep(&pause, nullptr);
        }
        std::FILE *f = std::fopen(figures_path.c_str(), "w");
        std::fprintf(f, "%d %d\n", fig.signals, fig.swaps);
        std::fclose(f);
        int reader_status = 0;
        waitpid(reader, &reader_status, 0);
        if (!WIFEXITED(status)) return 100 + WTERMSIG(status);
        if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
        return WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0 ? 0 : 20;
    });
    kt::remove_config();

    ASSERT_TRUE(kt::exited_0_with(r, "", ""))
        << "4: a call did not write its line; 5: stdout lost data; 6: the initialisation count "
           "went wrong; 20: the reader failed; above 100: the logger died by signal (code - 100)";
    storm_figures fig;
    std::ifstream(figures_path) >> fig.signals >> fig.swaps;
    std::filesystem::remove(figures_path);
    EXPECT_GE(fig.signals, c.min_signals);

    // Nothing but the file destination (the configuration scratch file is renamed away).
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a.log"}));

    // Which file each line went to, each writer's in the order it wrote them.
    const int per = c.lines_per_thread;
    std::vector<char> where(static_cast<std::size_t>(c.threads) * per, 0);
    std::vector<long> previous(c.threads, -1);
    int malformed = 0, debug_in_file = 0;
    for (const auto &[path, tag] : {std::pair{a_log, 'a'}, std::pair{captured, 'o'}}) {
        const std::string text = kt::read_file(path);
        std::vector<std::string_view> lines;
        EXPECT_TRUE(kt::split_lines(text, lines)) << path << " ends in a partial line";
        std::fill(previous.begin(), previous.end(), -1);
        for (std::string_view line : lines) {
            kt::parsed_line l;
            const bool parsed = kt::parse_log_line(line, l) && l.line >= 0 &&
                                l.line / 1000000 < c.threads && l.file == "storm.c" &&
                                l.module == "storm" && l.submodule == "tick";
            const int writer = parsed ? static_cast<int>(l.line / 1000000) : 0;
            const long seq = parsed ? kt::check_stress_message(l.message, writer) : -1;
            const std::size_t slot = static_cast<std::size_t>(writer) * per +
                                     static_cast<std::size_t>(seq);
            if (seq < 0 || seq >= per || l.line != line_of(writer, static_cast<int>(seq)) ||
                seq <= previous[writer] || where[slot] != 0 ||
                l.level != (is_debug(static_cast<int>(seq)) ? "DEBUG" : "INFO")) {
                if (++malformed <= 3)
                    ADD_FAILURE() << path << ": bad line: " << line.substr(0, 200);
                continue;
            }
            if (tag == 'a' && l.level == "DEBUG") ++debug_in_file;
            where[slot] = tag;
            previous[writer] = seq;
        }
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(debug_in_file, 0) << "a call was decided by a mixture of the two files";
    long lost = 0;
    for (std::size_t slot = 0; slot < where.size(); ++slot) {
        lost += where[slot] == 0 && !is_debug(static_cast<int>(slot % per));
    }
    EXPECT_EQ(lost, 0);
    int switches = 0;
    for (int seq = 1; seq < per; ++seq)
        switches += where[seq] != 0 && where[seq - 1] != 0 && where[seq] != where[seq - 1];
    EXPECT_GE(switches, 10) << "the swaps hardly took effect";
    std::printf("reload storm (%s): %d x %d lines, %d signals, %d configuration swaps, %d "
                "destination "
                "switches\n",
                c.name, c.threads, per, fig.signals, fig.swaps, switches);
}

INSTANTIATE_TEST_SUITE_P(Threads, ReloadStorm,
                         ::testing::Values(storm_case{"OneThread", 1, 200000, false, 2000},
                                           storm_case{"EightThreads", 8, 20000, false, 2000},
                                           storm_case{"EightThreadsNestedInit", 8, 20000, true,
                                                      2000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
