// What a message costs the process: a file destination exactly open, one
// write and close, and one look more at what it opened when it lies in a
// sticky directory open to others (another user may have planted it); a message below the threshold
// of a file destination that exists one look at the file; a system-logger line one check that
// the kept socket is still the library's and one send; a dropped message no system call and no
// allocation. Counted with
// strace on a probe program, with all 20 rows configured.
#include "datagram_receiver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kt::output_of;

bool tracing_works() { return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// System call names of each case, from the marker that opens it to the next.
std::map<std::string, std::vector<std::string>> calls_by_case(const std::string &trace) {
    std::map<std::string, std::vector<std::string>> calls;
    std::vector<std::string> *current = nullptr;
    // A send that found the receiver's queue full, and the waits for room
    // after it, are the bounded wait of a slow receiver (the test's, on a
    // loaded machine), not what a line costs: the send that follows counts.
    bool waiting_for_room = false;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::size_t start = line.find_first_not_of("0123456789 ");
        const std::size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos || line[start] == '+' ||
            line[start] == '-') {
            continue;
        }
        std::string name = line.substr(start, paren - start);
        // The C library's fstat is newfstatat; ThreadSanitizer's calls fstat.
        if (name == "newfstatat") name = "fstat";
        static const std::string marker = "access(\"/kestav-probe/";
        if (line.compare(start, marker.size(), marker) == 0) {
            const std::size_t end = line.find('"', start + marker.size());
            const std::string which = line.substr(start + marker.size(),
                                                  end - start - marker.size());
            current = which == "end" ? nullptr : &calls[which];
            continue;
        }
        if (name == "sendmsg" && line.find(") = -1 EAGAIN") != std::string::npos) {
            waiting_for_room = true;
            continue;
        }
        if (waiting_for_room && name == "poll") continue;
        waiting_for_room = false;
        if (current != nullptr) current->push_back(name);
    }
    return calls;
}

std::vector<std::string> repeated(std::vector<std::string> one, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

TEST(SystemCalls, PerMessageCostIsTheContractsMinimum) {
    if (!tracing_works()) GTEST_SKIP() << "strace is missing or may not trace here";
    // Not below /tmp: a file there is walked at every open.
    kt::temp_dir dir(kt::private_base());
    const std::string store = dir.file("store.log");
    const std::string archive = dir.file("archive.log");
    std::string config;
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    // In /tmp, for a path short enough for a socket; a socket's path is judged
    // when it connects, not at each line.
    const kt::temp_dir sockets;
    const kt::datagram_receiver logger(sockets.file("log.sock"), kt::datagram_receiver::draining);
    // Root's directory in the sticky one: kept once judged.
    ASSERT_EQ(mkdir((sticky + "/mine").c_str(), 0755), 0);
    for (int i = 0; i < 12; ++i)
        config += "filler" + std::to_string(i) + "=level=ERROR:modules=x*\n";
    config += "store=outputto=" + store + ":level=INFO\n";
    config += "archive=outputto=" + archive + ":level=ERROR\n";
    config += "shared=outputto=" + sticky + "/shared.log:level=INFO\n";
    config += "below=outputto=" + sticky + "/mine/below.log:level=INFO\n";
    config += "web=outputto=/dev/stdout:level=ERROR\n";
    config += "gate=outputto=/dev/stdout:modules=admin*,billing\n";
    config += "door=outputto=/dev/stderr:files=main.c\n";
    config += "relay=outputto=socket=" + logger.path() + ":level=INFO\n";
    kt::write_config(config);
    const std::string trace = dir.file("trace");

    // LeakSanitizer cannot run under a tracer; the other tests check leaks.
    const std::string counts = output_of("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + trace +
                                         "' '" KESTAV_SYSCALL_PROBE "' 2>&1");
    const auto calls = calls_by_case(kt::read_file(trace));

    // name, messages, allocations
    std::map<std::string, std::pair<int, long>> allocations;
    std::istringstream rows(counts);
    std::string name;
    int messages = 0;
    long allocs = 0;
    while (rows >> name >> messages >> allocs) allocations[name] = {messages, allocs};
    ASSERT_EQ(allocations.size(), 9u) << counts;
    const int n = allocations["file"].first;

    const auto at = [&](const std::string &c) {
        const auto it = calls.find(c);
        return it == calls.end() ? std::vector<std::string>{"(no marker)"} : it->second;
    };
    EXPECT_EQ(at("file"), repeated({"openat", "write", "close"}, n));
    // The file's type, owner and links, never its times (status.h).
    EXPECT_EQ(at("file_in_sticky_directory"), repeated({"openat", "statx", "write", "close"}, n));
    // Below it, the directory kept since the warm-up is looked at, not walked
    // to, and nothing is allocated.
    EXPECT_EQ(at("file_below_sticky_directory"),
              repeated({"statx", "openat", "write", "close"}, n));
    const long below_allocs = allocations["file_below_sticky_directory"].second;
    EXPECT_TRUE(below_allocs == 0 || below_allocs == -1) << below_allocs << " allocations";
    // The file exists after the warm-up: one look at it, no open.
    EXPECT_EQ(at("file_below_threshold"), repeated({"access"}, n));
    EXPECT_EQ(at("system_logger"), repeated({"getsockopt", "sendmsg"}, n));
    for (const char *dropped :
         {"unnamed_module", "below_threshold_stdout", "filtered_submodule", "filtered_file"}) {
        EXPECT_EQ(at(dropped), std::vector<std::string>{}) << dropped;
        // -1: allocations are not counted under the sanitizers.
        const long a = allocations[dropped].second;
        EXPECT_TRUE(a == 0 || a == -1) << dropped << ": " << a << " allocations";
    }
    EXPECT_EQ(kt::read_file(archive), "");
    // The warm-up message and the counted ones.
    const std::string lines = kt::read_file(store);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), n + 1);
}

}  // namespace
