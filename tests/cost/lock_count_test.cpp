// A dropped message takes no lock, whatever the configuration around it:
// rows that share the module's first byte, a name no row has but whose first
// byte some rows start with, sub-module and file lists that a cheap first
// test cannot decide, null names. Only a message below the threshold of a
// file destination may lock, since it looks at its file. Counted by this
// program's own pthread lock functions, which the library's calls reach
// before the C library's.
#include "harness.h"

#include <kestav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <string>

namespace {

std::atomic<long> g_locks{0};

// The next definition of `name` after this program's: the C library's, or a
// sanitizer's, which then calls the C library's.
template <typename F>
F next_definition(std::atomic<F> &cache, const char *name) {
    F f = cache.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        if (f == nullptr) std::abort();
        cache.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace

// No function-local statics here: their guard may take a mutex.
#define KT_COUNTED_LOCK(name, type)                       \
    namespace {                                           \
    std::atomic<int (*)(type *)> next_##name{nullptr};    \
    }                                                     \
    extern "C" int name(type *lock) {                     \
        g_locks.fetch_add(1, std::memory_order_relaxed);  \
        return next_definition(next_##name, #name)(lock); \
    }

KT_COUNTED_LOCK(pthread_rwlock_rdlock, pthread_rwlock_t)
KT_COUNTED_LOCK(pthread_rwlock_tryrdlock, pthread_rwlock_t)
KT_COUNTED_LOCK(pthread_rwlock_wrlock, pthread_rwlock_t)
KT_COUNTED_LOCK(pthread_rwlock_trywrlock, pthread_rwlock_t)
KT_COUNTED_LOCK(pthread_mutex_lock, pthread_mutex_t)
KT_COUNTED_LOCK(pthread_mutex_trylock, pthread_mutex_t)

namespace {

// Rows sharing first bytes ("app.db", "app.net"), lists the cheap test
// cannot decide for the names below ("audit*" and "auth" share their first
// two bytes, as "main.c" and "main.cc" do), two rows of one name.
constexpr const char *config = "app.db=outputto=/dev/stdout:level=INFO\n"
                               "app.net=outputto=/dev/stdout:level=ERROR\n"
                               "web=outputto=/dev/stdout:level=ERROR\n"
                               "gate=outputto=/dev/stdout:modules=audit*,billing\n"
                               "door=outputto=/dev/stderr:files=main.c\n"
                               "twice=level=CRIT\n"
                               "twice=outputto=/dev/stdout\n"
                               "cut=outputto=/dev/stdout:modules=x:files=\n";

struct call {
    const char *module, *submodule, *file;
    std::uint32_t level;
    bool written;  // else dropped, and without a lock
};

constexpr std::uint32_t info = KESTAV_LEVEL_INFO, error = KESTAV_LEVEL_ERROR,
                        crit = KESTAV_LEVEL_CRIT;

const call calls[] = {
    {"app.net", "auth", "session.c", info, false},  // the second row of its first byte
    {"app.ui", "auth", "session.c", info, false},   // no row, two share its first byte
    {"app", "auth", "session.c", info, false},      // a prefix of both
    {"app.dbx", "auth", "session.c", info, false},  // longer than the first
    {"w", "auth", "session.c", info, false},        // no row, one shares its first byte
    {"zeta", "auth", "session.c", info, false},     // no row starts like it
    {"web", "auth", "session.c", info, false},      // the only row of its first byte
    {"app.db", "auth", "session.c", 0, false},
    {"gate", "auth", "session.c", info, false},  // undecided by the first two bytes
    {"gate", "audi", "session.c", info, false},
    {"gate", "bill", "session.c", info, false},
    {"gate", "", "session.c", info, false},
    {"gate", nullptr, "session.c", info, false},
    {"door", "auth", "main.cc", info, false},
    {"door", "auth", "./main.c", info, false},
    {"door", "auth", nullptr, info, false},
    {"twice", "auth", "session.c", error, false},  // the first row of the name decides
    {"cut", "x", "main.c", crit, false},           // an empty file list
    {nullptr, "auth", "session.c", crit, false},
    {"app.db", "auth", "session.c", info, true},
    {"app.net", "auth", "session.c", error, true},
    {"web", "auth", "session.c", 5, true},
    {"gate", "audit", "session.c", info, true},
    {"gate", "audit.log", "session.c", info, true},
    {"gate", "billing", "session.c", info, true},
    {"door", "auth", "main.c", info, true},
    {"twice", "auth", "session.c", crit, true},
};

constexpr int rounds = 3;

TEST(Locks, DroppedMessagesTakeNone) {
    kt::write_config(config);
    const kt::child_result r = kt::run_child([] {
        // Before any configuration: nothing to look at.
        long before = g_locks.load();
        const int unloaded = _kestav("a.c", 1, "web", nullptr, crit, "off");
        KT_REQUIRE(unloaded == 0 && g_locks.load() == before);

        before = g_locks.load();
        KT_REQUIRE(kestav_init() == 0);
        // This program's functions are the ones the library calls.
        KT_REQUIRE(g_locks.load() > before);

        int faults = 0;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < std::size(calls); ++i) {
                const call &c = calls[i];
                const char *no_format = nullptr;
                before = g_locks.load();
                const int n = _kestav(c.file, static_cast<int>(i), c.module, c.submodule, c.level,
                                      round == 0 ? "m %d" : no_format, round);
                const long locks = g_locks.load() - before;
                // A null format drops even what would be written.
                const bool written = c.written && round == 0;
                if ((n > 0) != written || (!written && n != 0) || (!c.written && locks != 0)) {
                    std::fprintf(stderr, "call %zu (%s): returned %d after %ld locks\n", i,
                                 c.module ? c.module : "(null)", n, locks);
                    ++faults;
                }
            }
        }
        kestav_uninit();
        before = g_locks.load();
        KT_REQUIRE(_kestav("a.c", 1, "web", nullptr, crit, "off") == 0);
        KT_REQUIRE(g_locks.load() == before);
        return faults;
    });
    std::string out, err;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const call &c = calls[i];
        if (!c.written) continue;
        const char *level = c.level == info ? "INFO" : c.level == error ? "ERROR" : "CRIT";
        if (c.level == 5) level = "(null)";
        const std::string line = kt::log_line(level, c.file, static_cast<int>(i), c.module,
                                              c.submodule, "m 0");
        // "door" names stderr; "twice" names none, and CRIT goes to stderr then.
        (std::string(c.module) == "door" || std::string(c.module) == "twice" ? err : out) += line;
    }
    EXPECT_TRUE(kt::exited_0_with(r, out, err)) << r.err;
}

}  // namespace
