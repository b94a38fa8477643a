// The C library's syslog(3), the library's line to the system logger and its
// line to a file, in one run. /dev/log is this process's own (a private mount
// namespace, so root only), with a receiver in another process that drains it:
// one that sleeps until a record comes, as a logger does (each send then pays
// for waking it), or with --spinning-receiver one that polls without
// sleeping, so that a send costs only its own work.
#include "cases.h"
#include "datagram_receiver.h"
#include "ratio_reporter.h"
#include "run_main.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<pid_t> g_receivers;

// Binds path in a child process that reads until it is stopped.
void start_receiver(const std::string &path, bool spin) {
    int ready[2];
    if (pipe(ready) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        kt::datagram_receiver logger(path, kt::datagram_receiver::queue_only);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) logger.discard(spin);
    }
    char c;
    if (pid < 0 || read(ready[0], &c, 1) != 1) std::exit(1);
    close(ready[0]);
    close(ready[1]);
    g_receivers.push_back(pid);
}

void stop_receivers() {
    for (const pid_t pid : g_receivers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    g_receivers.clear();
}

// A socket in a sticky directory every user may write to (its lines follow
// the path trust rule), and one in a directory only root may write to.
std::string g_sticky_socket, g_root_only_socket = "/run/kestav-bench.sock";

// A line that was not sent would be timed as a failure's cost: counted, and
// the run fails when there is one.
long g_unsent = 0;

void socket_line(const char *module) {
    if (_kestav(kb::source_file, kb::source_line, module, kb::submodule, KESTAV_LEVEL_INFO,
                KB_FORMAT, kb::user, kb::number) <= 0) {
        ++g_unsent;
    }
}

void prepare_journal() {
    kb::prepare_written_with("native=outputto=/run/systemd/journal/socket:level=INFO\n"
                             "text=outputto=/run/systemd/journal/dev-log:level=INFO\n");
}

void prepare_sockets() {
    kb::prepare_written_with("sticky=outputto=" + g_sticky_socket +
                             ":level=INFO\n"
                             "rootonly=outputto=" +
                             g_root_only_socket + ":level=INFO\n");
}

// The floors: a record of the library's length, sent alone, through a socket
// that names /dev/log at each send (as the library's does) and through one
// connected to it once (as syslog(3)'s is).
const char g_record[] = "<14>Dec 24 15:07:28 kestav_syslog_bench[12345]: INFO:(session.c,42) "
                        "local.auth: user alice logged in from 4217";
int g_unconnected = -1, g_connected = -1;
sockaddr_un g_dev_log{AF_UNIX, "/dev/log"};

void prepare_floor_sockets() {
    if (g_unconnected >= 0) return;
    g_unconnected = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_connected = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_unconnected < 0 || g_connected < 0 ||
        connect(g_connected, reinterpret_cast<sockaddr *>(&g_dev_log), sizeof g_dev_log) != 0) {
        std::exit(1);
    }
}

struct syslog_case {
    const char *name;
    void (*prepare)();
    void (*once)();
};

const syslog_case cases[] = {
    {"syslog3/dev_log", [] { openlog(nullptr, LOG_PID | LOG_NDELAY, LOG_USER); },
     [] { syslog(LOG_INFO, KB_FORMAT, kb::user, kb::number); }},
    {"kestav/dev_log", kb::prepare_written, [] { socket_line("local"); }},
    {"kestav/file", kb::prepare_written, [] { kb::kestav_message("store"); }},
    {"kestav/socket_in_sticky_dir", prepare_sockets, [] { socket_line("sticky"); }},
    {"kestav/socket_in_root_dir", prepare_sockets, [] { socket_line("rootonly"); }},
    {"floor/sendto_dev_log", prepare_floor_sockets,
     [] {
         sendto(g_unconnected, g_record, sizeof g_record - 1, 0,
                reinterpret_cast<sockaddr *>(&g_dev_log), sizeof g_dev_log);
     }},
    {"floor/send_connected", prepare_floor_sockets,
     [] { send(g_connected, g_record, sizeof g_record - 1, 0); }},
    // With the check that the descriptor is still the socket made: its
    // cookie (the library's), and its device and inode (the check before).
    {"floor/cookie_send_connected", prepare_floor_sockets,
     [] {
         std::uint64_t cookie = 0;
         socklen_t len = sizeof cookie;
         if (getsockopt(g_connected, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0)
             send(g_connected, g_record, sizeof g_record - 1, 0);
     }},
    {"floor/fstat_send_connected", prepare_floor_sockets,
     [] {
         struct stat st;
         if (fstat(g_connected, &st) == 0) send(g_connected, g_record, sizeof g_record - 1, 0);
     }},
};

// Removes the option from argv; whether it was there.
bool take_option(int &argc, char **argv, const char *option) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) != 0) continue;
        for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return false;
}

// journald's two sockets, with a journald bench/journald.sh started: the
// line as an entry of its own protocol and as syslog text.
const syslog_case journal_cases[] = {
    {"kestav/journal_native", prepare_journal, [] { socket_line("native"); }},
    {"kestav/journal_syslog_text", prepare_journal, [] { socket_line("text"); }},
};

int run(const syslog_case *first, const syslog_case *last, kb::ratio_reporter &reporter, int argc,
        char **argv) {
    return kb::run_benchmarks(
        argc, argv,
        [first, last] {
            for (const syslog_case *c = first; c != last; ++c) {
                benchmark::RegisterBenchmark(c->name, [c](benchmark::State &state) {
                    c->prepare();
                    for (auto _ : state) c->once();
                })->Unit(benchmark::kNanosecond);
            }
        },
        reporter);
}

int unsent_status(int status) {
    if (g_unsent == 0) return status;
    std::fprintf(stderr, "%ld lines to a socket were not sent\n", g_unsent);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (take_option(argc, argv, "--journald")) {
        kb::ratio_reporter reporter(std::vector<kb::ratio_reporter::comparison>{
            {"kestav/journal_native", {"kestav/journal_syslog_text"}}});
        return unsent_status(
            run(std::begin(journal_cases), std::end(journal_cases), reporter, argc, argv));
    }
    const bool spin = take_option(argc, argv, "--spinning-receiver");
    if (!kt::private_system_paths()) {
        std::fputs("a private /dev/log needs root (a mount namespace of its own)\n", stderr);
        return 1;
    }
    g_sticky_socket = "/tmp/kestav-bench-" + std::to_string(getpid()) + "-syslog.sock";
    for (const std::string &path : {std::string("/dev/log"), g_sticky_socket, g_root_only_socket})
        start_receiver(path, spin);
    kb::ratio_reporter reporter(
        {{"kestav/dev_log", {"syslog3/dev_log", "kestav/file", "floor/cookie_send_connected"}},
         {"kestav/socket_in_sticky_dir", {"kestav/socket_in_root_dir"}},
         {"floor/sendto_dev_log", {"floor/send_connected"}},
         {"floor/cookie_send_connected", {"floor/send_connected", "floor/fstat_send_connected"}},
         {"floor/fstat_send_connected", {"floor/send_connected"}},
         {"syslog3/dev_log", {"floor/send_connected"}}});
    const int status = run(std::begin(cases), std::end(cases), reporter, argc, argv);
    stop_receivers();
    unlink(g_sticky_socket.c_str());
    return unsent_status(status);
}
