// A call site of the macros that remembers its last drop: every change of
// the configuration makes its next call decide afresh, a file destination's
// drop still creates the file, and sites never answer for one another.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One site, called again and again.
constexpr int site_line = __LINE__ + 1;
int site_info() { return kestav_info("a", NULL, "from the site"); }

struct change {
    const char *name;
    std::function<bool()> apply;  // after the file was rewritten
};

// The site drops twice (the second time from its memory), then the file lets
// the message through and one change makes the very next call write it.
TEST(CallSite, EachChangeOfTheConfigurationDecidesAfresh) {
    const change changes[] = {
        {"a reload request", [] { return kestav_request_reload(), true; }},
        {"SIGUSR2", [] { return raise(SIGUSR2) == 0; }},
        {"the final release and a new init",
         [] { return kestav_uninit() == 0 && kestav_init() == 0; }},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        kt::write_config("a=outputto=/dev/stdout:level=ERROR\n");
        const auto r = kt::run_child([&] {
            KT_REQUIRE(kestav_init() == 0);
            KT_REQUIRE(site_info() == 0);
            KT_REQUIRE(site_info() == 0);
            kt::write_config("a=outputto=/dev/stdout:level=INFO\n");
            KT_REQUIRE(site_info() == 0);  // no change yet
            KT_REQUIRE(c.apply());
            KT_REQUIRE(site_info() > 0);
            // And back: dropped at once again.
            kt::write_config("a=outputto=/dev/stdout:level=CRIT\n");
            kestav_request_reload();
            KT_REQUIRE(site_info() == 0);
            KT_REQUIRE(site_info() == 0);
            return 0;
        });
        EXPECT_TRUE(kt::exited_0_with(r,
                                      kt::log_line("INFO", "call_site_test.cpp", site_line, "a",
                                                   nullptr, "from the site"),
                                      ""));
    }
}

TEST(CallSite, AFileDestinationsDropStillCreatesTheFile) {
    kt::temp_dir dir;
    const std::string log = dir.file("below.log");
    kt::write_config("a=outputto=" + log + ":level=ERROR\n");
    const auto r = kt::run_child([&] {
        KT_REQUIRE(kestav_init() == 0);
        for (int i = 0; i < 3; ++i) {
            KT_REQUIRE(site_info() == 0);
            KT_REQUIRE(kt::file_exists(log));
            KT_REQUIRE(std::remove(log.c_str()) == 0);  // rotated away
        }
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

// Inlined with constants, one function body holds one site for several
// levels and modules: a drop of one must not drop the others.
constexpr int first_line = __LINE__ + 1;
inline int at_level(std::uint32_t level) { return kestav_log(level, "a", NULL, "level %u", level); }
inline int of_module(const char *module) { return kestav_info(module, NULL, "module %s", module); }

TEST(CallSite, ASiteReachedWithOtherConstantsDecidesForEach) {
    kt::write_config("a=outputto=/dev/stdout:level=ERROR\nb=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        for (int i = 0; i < 2; ++i) {
            KT_REQUIRE(at_level(KESTAV_LEVEL_INFO) == 0);
            KT_REQUIRE(at_level(KESTAV_LEVEL_ERROR) > 0);
            KT_REQUIRE(of_module("none") == 0);
            KT_REQUIRE(of_module("b") > 0);
        }
        return 0;
    });
    std::string out;
    for (int i = 0; i < 2; ++i) {
        out += kt::log_line("ERROR", "call_site_test.cpp", first_line, "a", nullptr, "level 3") +
               kt::log_line("INFO", "call_site_test.cpp", first_line + 1, "b", nullptr, "module b");
    }
    EXPECT_TRUE(kt::exited_0_with(r, out, ""));
}

// Threads at one site while the configuration flips: once the last change is
// in use, every thread's calls write (run under TSan too). No call waits for
// another thread's load, so a thread's next call may still go on with the
// table in use while another loads; each thread keeps calling, boundedly,
// until it writes. The file is replaced faster than any real configuration
// is: a load that finds it replaced between each of its looks and its
// opening refuses it (and a later load serves the request), which is all it
// may say.
bool writes_soon() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (site_info() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

TEST(CallSite, ThreadsAtOneSiteFollowTheReloads) {
    kt::write_config("a=outputto=/dev/null:level=ERROR\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        std::atomic<bool> stop{false};
        std::atomic<int> writing_seen{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) (void)site_info();
                if (writes_soon()) writing_seen.fetch_add(1);
            });
        }
        for (int i = 0; i < 200; ++i) {
            kt::write_config(i % 2 ? "a=outputto=/dev/null:level=ERROR\n"
                                   : "a=outputto=/dev/null:level=INFO\n");
            kestav_request_reload();
            (void)site_info();
        }
        kt::write_config("a=outputto=/dev/null:level=INFO\n");
        kestav_request_reload();
        KT_REQUIRE(writes_soon());
        stop.store(true);
        for (std::thread &t : threads) t.join();
        KT_REQUIRE(writing_seen.load() == 4);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string refused =
        "\nload_config*** /tmp/kestav.conf changed while it was examined, ignoring it\n";
    for (std::size_t at = 0; at < r.err.size(); at += refused.size()) {
        ASSERT_EQ(r.err.compare(at, refused.size(), refused), 0) << r.err.substr(at);
    }
}

// KESTAV_MIN_LEVEL: tests/api/call_site_floor.c, compiled with a floor.
extern "C" int floor_calls(int *evaluated);

TEST(CallSite, BelowTheCompileTimeFloorNothingIsEvaluated) {
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        int evaluated = 0;
        KT_REQUIRE(floor_calls(&evaluated) > 0);
        KT_REQUIRE(evaluated == 1);  // the ERROR line's argument only
        return 0;
    });
    EXPECT_TRUE(
        kt::exited_0_with(r, kt::log_line("ERROR", "call_site_floor.c", 13, "a", nullptr, "kept 1"),
                          ""));
}

}  // namespace
