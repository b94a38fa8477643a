// One process logs while another keeps sending it SIGUSR2 and swapping the
// configuration between two valid files: nothing may crash, be lost, be torn,
// or land anywhere but a destination that one of the two files names. One
// destination is a file, the other standard output on a pipe that a slow
// reader drains, so the signals also land while the logger is blocked in a
// write.
#include "harness.h"
#include "log_lines.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int total_lines = 200000;

// Every 97th line is longer than a page, so reloads also meet large writes.
std::size_t length_of(int seq) { return seq % 97 == 0 ? 5000 + seq % 3000 : 20 + seq % 50; }

// Write the whole file beside, then rename: a reader sees the old file or the new one.
void swap_config(const std::string &scratch, const std::string &text) {
    {
        std::ofstream f(scratch, std::ios::binary | std::ios::trunc);
        f << text;
    }
    chmod(scratch.c_str(), 0644);
    if (std::rename(scratch.c_str(), kt::config_path) != 0) _exit(90);
}

int run_logger(int ready_fd) {
    if (kestav_init() != 0) return 2;
    // The handler is in place: the storm may start.
    if (write(ready_fd, "x", 1) != 1) return 3;
    close(ready_fd);
    int failed = 0;
    for (int seq = 0; seq < total_lines; ++seq) {
        const std::string msg = kt::stress_message(0, seq, length_of(seq));
        if (_kestav("storm.c", seq, "storm", "tick", KESTAV_LEVEL_INFO, "%s", msg.c_str()) <= 0) ++failed;
    }
    kestav_uninit();
    if (std::fflush(stdout) != 0) return 5;
    return failed == 0 ? 0 : 4;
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

TEST(ReloadStorm, EveryLineWholeAndInAConfiguredDestination) {
    const kt::temp_dir dir, capture_dir;
    const std::string a_log = dir.file("a.log"), captured = capture_dir.file("stdout");
    // Both files let the logged messages through, by different rules.
    const std::string conf_a = "# first\nstorm=outputto=" + a_log +
                               ":level=INFO:modules=tick*:files=storm.c\nother=outputto=" +
                               dir.file("other.log") + "\n";
    const std::string conf_b = "other=level=CRIT\nstorm=modules=tick:outputto=/dev/stdout:level=DEBUG\n";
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
        int ready[2];
        if (pipe(ready) != 0) return 10;
        const pid_t logger = spawn([&] {
            close(ready[0]);
            close(out[0]);
            if (dup2(out[1], 1) < 0) return 12;
            close(out[1]);
            return run_logger(ready[1]);
        });
        if (reader < 0 || logger < 0) return 11;
        close(out[0]);
        close(out[1]);
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) return 12;
        close(ready[0]);

        storm_figures fig;
        int status = 0;
        const timespec pause{0, 20 * 1000};
        while (waitpid(logger, &status, WNOHANG) == 0) {
            kill(logger, SIGUSR2);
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
        << "4: a call did not write its line; 5: stdout lost data; 20: the reader failed; "
           "above 100: the logger died by signal (code - 100)";
    storm_figures fig;
    std::ifstream(figures_path) >> fig.signals >> fig.swaps;
    std::filesystem::remove(figures_path);
    EXPECT_GE(fig.signals, 2000);

    // Nothing but the file destination (the configuration scratch file is renamed away).
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a.log"}));

    // Which file each line went to, in the order the logger wrote them.
    std::vector<char> where(total_lines, 0);
    int malformed = 0;
    for (const auto &[path, tag] : {std::pair{a_log, 'a'}, std::pair{captured, 'o'}}) {
        const std::string text = kt::read_file(path);
        std::vector<std::string_view> lines;
        EXPECT_TRUE(kt::split_lines(text, lines)) << path << " ends in a partial line";
        long previous = -1;
        for (std::string_view line : lines) {
            kt::parsed_line l;
            const long seq = kt::parse_log_line(line, l) && l.level == "INFO" && l.file == "storm.c" &&
                                     l.module == "storm" && l.submodule == "tick"
                                 ? kt::check_stress_message(l.message, 0)
                                 : -1;
            if (seq < 0 || seq >= total_lines || seq <= previous || l.line != seq || where[seq] != 0) {
                if (++malformed <= 3) ADD_FAILURE() << path << ": bad line: " << line.substr(0, 200);
                continue;
            }
            where[seq] = tag;
            previous = seq;
        }
    }
    EXPECT_EQ(malformed, 0);
    const auto lost = std::count(where.begin(), where.end(), 0);
    EXPECT_EQ(lost, 0);
    int switches = 0;
    for (int seq = 1; seq < total_lines; ++seq) switches += where[seq] != where[seq - 1];
    EXPECT_GE(switches, 10) << "the swaps hardly took effect";
    std::printf("reload storm: %d lines, %d signals, %d configuration swaps, %d destination switches\n",
                total_lines, fig.signals, fig.swaps, switches);
}

}  // namespace
