// Counted initialisation and release, the SIGUSR2 handler, and what logging
// does around them. Every scenario runs in its own child process.
#include <kestav.h>

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The whole stderr expected from a refused init. It begins with a newline and ends without one, so
// the comparison also fails if anything follows it.
constexpr const char *busy = "\nkestav_init*** SIGUSR2 is already used";

// Looks only at the pointers a row owns. The name is left out on purpose: it outlives the final
// release, as the nested-init test checks.
bool row_released(const module_entry &row) {
    return row.outputto == nullptr && row.modules == nullptr && row.files == nullptr;
}

int info(const char *module, const char *message) {
    return _kestav("f.c", 7, module, nullptr, KESTAV_LEVEL_INFO, "%s", message);
}

// Three inits raise the count to 3, two releases bring it down to 1 with the table still usable,
// the third frees the rows, and the fourth has nothing left to match.
TEST(Lifecycle, NestedInitOnlyCountsAndOnlyTheLastUninitReleases) {
    kt::write_config("a=outputto=/dev/stdout:modules=x:files=f.c\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        // A nested init must not read the file again.
        kt::write_config("b=\n");
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(kestav_init() == 0);
        // Had a nested init loaded the rewritten file, the first row would now be named "b".
        KT_REQUIRE(std::strcmp(g_allmodules[0].name, "a") == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(!row_released(g_allmodules[0]));
        // The sub-module "x" and file "f.c" are needed to pass both filters of the row. The same
        // call returns 0 after the release, so that result comes from the release and not from a
        // filter.
        KT_REQUIRE(_kestav("f.c", 1, "a", "x", KESTAV_LEVEL_INFO, "one") > 0);
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(row_released(g_allmodules[0]));
        KT_REQUIRE(std::strcmp(g_allmodules[0].name, "a") == 0);
        KT_REQUIRE(_kestav("f.c", 2, "a", "x", KESTAV_LEVEL_INFO, "two") == 0);
        KT_REQUIRE(kestav_uninit() == 0);  // unmatched: nothing happens
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "f.c", 1, "a", "x", "one"), ""));
}

TEST(Lifecycle, UninitWithoutInitChangesNothing) {
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(info("a", "before") == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        // Checks the raw bytes of the whole table: neither the logging call before any init nor
        // the unmatched release may have written to it.
        const auto *bytes = reinterpret_cast<const unsigned char *>(g_allmodules);
        for (std::size_t i = 0; i < sizeof g_allmodules; ++i) KT_REQUIRE(bytes[i] == 0);
        // The unmatched release must not have been counted, since this init still has to act as
        // the first one and load the file.
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(info("a", "after") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "f.c", 7, "a", nullptr, "after"), ""));
}

// If init left SIG_IGN in place, the raise would be discarded and the line would go to stdout by
// the old table, not to stderr.
TEST(Lifecycle, IgnoredSigusr2IsTakenOver) {
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        std::signal(SIGUSR2, SIG_IGN);
        KT_REQUIRE(kestav_init() == 0);
        kt::write_config("a=outputto=/dev/stderr\n");
        KT_REQUIRE(raise(SIGUSR2) == 0);
        KT_REQUIRE(info("a", "reloaded") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", kt::log_line("INFO", "f.c", 7, "a", nullptr, "reloaded")));
}

void plain_handler(int) {}
void info_handler(int, siginfo_t *, void *) {}

TEST(Lifecycle, ForeignHandlerFailsWithoutReadingTheFile) {
    // Reading the file would print the unexpected-setting message.
    kt::write_config("a=outputto=/dev/stdout:odd=1\n");
    // Both handler forms are tried because SA_SIGINFO decides which member of struct sigaction
    // holds the handler, and a foreign one must be recognised in either.
    for (const bool siginfo : {false, true}) {
        SCOPED_TRACE(siginfo ? "SA_SIGINFO handler" : "plain handler");
        const auto r = kt::run_child([siginfo] {
            struct sigaction sa {};
            sigemptyset(&sa.sa_mask);
            if (siginfo) {
                sa.sa_sigaction = info_handler;
                sa.sa_flags = SA_SIGINFO;
            } else {
                sa.sa_handler = plain_handler;
            }
            KT_REQUIRE(sigaction(SIGUSR2, &sa, nullptr) == 0);
            KT_REQUIRE(kestav_init() == -1);
            // An empty first name shows that no row was loaded; the exact stderr check below also
            // rules out the message about "odd".
            KT_REQUIRE(g_allmodules[0].name[0] == '\0');
            KT_REQUIRE(info("a", "x") == 0);
            // init_count stayed 0, so this is an unmatched release.
            KT_REQUIRE(kestav_uninit() == 0);
            struct sigaction now {};
            KT_REQUIRE(sigaction(SIGUSR2, nullptr, &now) == 0);
            // A refused init must leave the program's handler installed, so it is read back
            // through the same member it was set by.
            KT_REQUIRE(siginfo ? now.sa_sigaction == info_handler
                               : now.sa_handler == plain_handler);
            return 0;
        });
        EXPECT_TRUE(kt::exited_0_with(r, "", busy));
    }
}

TEST(Lifecycle, InitAfterFinalReleaseRereadsTheFileAndCountsFromOne) {
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        kt::write_config("b=outputto=/dev/stdout\n");
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(info("a", "old") == 0);
        KT_REQUIRE(info("b", "new") > 0);
        // One release is enough here: the count started again from zero at the second init, so
        // nothing is carried over from the first round.
        KT_REQUIRE(kestav_uninit() == 0);
        KT_REQUIRE(info("b", "released") == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "f.c", 7, "b", nullptr, "new"), ""));
}

TEST(Lifecycle, HandlerHasEmptyMaskAndRestartsInterruptedCalls) {
    kt::write_config("a=\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        struct sigaction sa {};
        KT_REQUIRE(sigaction(SIGUSR2, nullptr, &sa) == 0);
        KT_REQUIRE((sa.sa_flags & SA_RESTART) != 0);
        KT_REQUIRE((sa.sa_flags & (SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK)) == 0);
        // Comparing with 1 accepts both 0, not in the mask, and -1, a number sigismember rejects.
        for (int sig = 1; sig < NSIG; ++sig) KT_REQUIRE(sigismember(&sa.sa_mask, sig) != 1);

        // A second process waits until this process sleeps in read, signals it, then
        // writes: without restart the read fails with EINTR.
        int fds[2];
        // The reader keeps its own write end open, so its read cannot end with 0 for end of file,
        // only with the byte or an error.
        KT_REQUIRE(pipe(fds) == 0);
        const pid_t reader = getpid();
        const pid_t signaller = fork();
        if (signaller == 0) {
            const std::string stat = "/proc/" + std::to_string(reader) + "/stat";
            // Polls for at most 400 times 5 ms, about 2 seconds, and then signals whether or not
            // the sleep was seen.
            for (int i = 0; i < 400; ++i) {
                std::string text = kt::read_file(stat);
                // The command name in the stat line may itself contain spaces and parentheses, so
                // the state is looked for after the last ')': in "12 (a b) S 1" the three
                // characters after it are " S ".
                const auto paren = text.rfind(')');
                if (paren != std::string::npos && text.compare(paren + 1, 3, " S ") == 0) break;
                usleep(5000);
            }
            kill(reader, SIGUSR2);
            // Leaves time for the signal to interrupt the read. If the byte came first, the read
            // would succeed even without SA_RESTART.
            usleep(50000);
            (void)!write(fds[1], "x", 1);
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed twice.
            _exit(0);
        }
        char c = 0;
        const ssize_t n = read(fds[0], &c, 1);
        // Saved before waitpid, which may change errno.
        const int err = errno;
        waitpid(signaller, nullptr, 0);
        KT_REQUIRE(!(n < 0 && err == EINTR));
        KT_REQUIRE(n == 1 && c == 'x');
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

TEST(Lifecycle, AfterFinalReleaseNothingIsLoggedUntilAReload) {
    kt::write_config("a=\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        KT_REQUIRE(kestav_uninit() == 0);
        for (std::uint32_t level = 0; level <= 5; ++level) {
            KT_REQUIRE(_kestav("f.c", 1, "a", nullptr, level, "after release") == 0);
        }
        // The handler stays installed: a reload request brings the table back.
        KT_REQUIRE(raise(SIGUSR2) == 0);
        // The reload alone restores logging, without another init.
        KT_REQUIRE(info("a", "reloaded") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, kt::log_line("INFO", "f.c", 7, "a", nullptr, "reloaded"), ""));
}

TEST(Lifecycle, FinalReleaseFreesRowsRebuiltByAFailedLoad) {
    kt::write_config("a=level=INFO\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        // Three rows with every owned part, then a line that fails the load:
        // the rows stay rebuilt while only one row is in use.
        std::string text;
        for (const char *name : {"p", "q", "r"}) {
            text += std::string(name) + "=outputto=/dev/null:modules=m:files=f.c\n";
        }
        kt::write_config(text + "no equals sign\n");
        KT_REQUIRE(raise(SIGUSR2) == 0);
        // The signal only asks for a reload; this call carries it out, so the rows can be
        // inspected only after it.
        KT_REQUIRE(info("a", "x") == 0);
        for (int i = 0; i < 3; ++i) KT_REQUIRE(!row_released(g_allmodules[i]));
        KT_REQUIRE(kestav_uninit() == 0);
        // Covers every row of the table, not just those in use. Null pointers alone would not
        // reveal a block that was dropped without being freed, hence the leak check after it.
        for (const module_entry &row : g_allmodules) KT_REQUIRE(row_released(row));
        KT_REQUIRE(kt::leak_check() == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "",
                                  "\nload_config*** /tmp/kestav.conf line 4: no '='; logging is "
                                  "off until the file loads\n"));
}

TEST(Lifecycle, WithoutAFileInitSucceedsAndNothingIsLogged) {
    kt::remove_config();
    const auto r = kt::run_child([] {
        KT_REQUIRE(kestav_init() == 0);
        // The empty name matters: unused rows are all zero bytes, so their names are empty too and
        // must not count as a match.
        for (const char *module : {"a", "", "net"}) {
            for (std::uint32_t level = 0; level <= 5; ++level) {
                KT_REQUIRE(_kestav("f.c", 1, module, nullptr, level, "x") == 0);
            }
        }
        KT_REQUIRE(kestav_uninit() == 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r, "", ""));
}

}  // namespace

// A program that takes every signal in one thread (sigwait, signalfd) and
// handles its own: the reload is asked for by a call, also from a handler.
volatile std::sig_atomic_t usr2_seen = 0;
// Only sets a flag, so the test can tell that the program's handler ran and not the library's.
void own_usr2(int) { usr2_seen = 1; }
void hup_requests_reload(int) { kestav_request_reload(); }

TEST(Lifecycle, RequestedReloadIsServedWithEverySignalBlocked) {
    kt::write_config("a=outputto=/dev/stdout\n");
    const auto r = kt::run_child([] {
        KT_REQUIRE(std::signal(SIGHUP, hup_requests_reload) != SIG_ERR);
        sigset_t all;
        sigfillset(&all);
        KT_REQUIRE(pthread_sigmask(SIG_BLOCK, &all, nullptr) == 0);
        KT_REQUIRE(kestav_init() == 0);
        kt::write_config("a=outputto=/dev/stderr\n");
        // Blocked, the signal stays pending and asks for nothing.
        KT_REQUIRE(raise(SIGUSR2) == 0);
        KT_REQUIRE(info("a", "before") > 0);
        kestav_request_reload();
        KT_REQUIRE(info("a", "after") > 0);
        // From a handler of the program's own.
        kt::write_config("a=outputto=/dev/stdout\n");
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        // Only SIGHUP is let through. The SIGUSR2 raised earlier stays pending, so the next reload
        // can come only from the SIGHUP handler, which has run by the time raise returns.
        KT_REQUIRE(pthread_sigmask(SIG_UNBLOCK, &hup, nullptr) == 0);
        KT_REQUIRE(raise(SIGHUP) == 0);
        KT_REQUIRE(info("a", "from handler") > 0);
        return 0;
    });
    EXPECT_TRUE(kt::exited_0_with(r,
                                  kt::log_line("INFO", "f.c", 7, "a", nullptr, "before") +
                                      kt::log_line("INFO", "f.c", 7, "a", nullptr, "from handler"),
                                  kt::log_line("INFO", "f.c", 7, "a", nullptr, "after")));
}

// The first init is the no-signal form, so even a foreign handler is no obstacle. The later
// kestav_init succeeds beside that handler too, because a nested call does not look at the signal.
TEST(Lifecycle, InitNoSignalLoadsAsInitAndLeavesSigusr2Alone) {
    for (const auto before : {SIG_DFL, SIG_IGN, &own_usr2}) {
        // The unexpected setting shows that the file was read, with its diagnostics.
        kt::write_config("a=outputto=/dev/stdout:odd=1\n");
        const auto r = kt::run_child([before] {
            KT_REQUIRE(std::signal(SIGUSR2, before) != SIG_ERR);
            KT_REQUIRE(kestav_init_no_signal() == 0);
            KT_REQUIRE(info("a", "loaded") > 0);
            // Nested calls of either form only count, and install nothing.
            KT_REQUIRE(kestav_init() == 0);
            KT_REQUIRE(kestav_init_no_signal() == 0);
            struct sigaction now {};
            KT_REQUIRE(sigaction(SIGUSR2, nullptr, &now) == 0);
            KT_REQUIRE(now.sa_handler == before);
            kt::write_config("a=outputto=/dev/stdout:level=ERROR\n");
            // Raised only with the program's own handler: under SIG_DFL the signal would end the
            // child, and under SIG_IGN it would show nothing.
            if (before == &own_usr2) {
                KT_REQUIRE(raise(SIGUSR2) == 0);
                KT_REQUIRE(usr2_seen == 1);
                // The file already says level=ERROR, so an INFO line that is still written proves
                // the signal caused no reload.
                KT_REQUIRE(info("a", "not reloaded") > 0);
            }
            kestav_request_reload();
            KT_REQUIRE(info("a", "reloaded") == 0);
            // Three inits of mixed forms share one count: two releases leave the rows in place and
            // the third frees them.
            KT_REQUIRE(kestav_uninit() == 0);
            KT_REQUIRE(kestav_uninit() == 0);
            KT_REQUIRE(!row_released(g_allmodules[0]));
            KT_REQUIRE(kestav_uninit() == 0);
            KT_REQUIRE(row_released(g_allmodules[0]));
            return 0;
        });
        std::string out = kt::log_line("INFO", "f.c", 7, "a", nullptr, "loaded");
        if (before == &own_usr2)
            out += kt::log_line("INFO", "f.c", 7, "a", nullptr, "not reloaded");
        // The message about "odd" is expected exactly once: the nested inits read nothing, and the
        // file served by the reload no longer has that setting.
        EXPECT_TRUE(kt::exited_0_with(r, out, "\nunexpected setting: odd, ignoring!"));
    }
}
