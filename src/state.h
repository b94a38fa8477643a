// The library's process-wide state, its three locks and the fork handlers.
// Not installed.
//
// The concurrency rules, in one place:
// 1. Lock order: g_writer_mutex, then g_table_lock, then g_stamp_mutex; fork
//    takes all three in that order. The logging call holds the table's read
//    side only while it decides, and takes g_stamp_mutex only outside it.
// 2. Writers (kestav_init, kestav_uninit, a load) run one at a time under
//    g_writer_mutex: init_count is theirs alone. They build a new table aside
//    and change g_allmodules, module_count and config_invalid only under the
//    write side of g_table_lock; the logging call reads those under the read side.
// 3. reload_pending is set by the signal handler and cleared by the writer that loaded.
// 4. The published index (routing.h) is rewritten only under the write side,
//    while calls read it without a lock, every field with an acquire load: a
//    decision taken from it counts only if unchanged_since(the generation
//    read first) holds afterwards. The one exception: a zero by_first word, one
//    atomic word that some whole configuration wrote, drops without the check.
//    The index holds every row's name, threshold, kind and lists, so a call
//    takes the read side only to reach a kind with a writer (a file, also for
//    a dropped message), for lists too long for the index, or when the check
//    fails.
// 5. The last byte of every name slot of the index, and of its list text, is
//    NUL, so a racing read of a name or an item never runs past its array.
// 6. While the read side is held, no publish can run: the generation is stable.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace kestav {

struct library_state {
    std::int32_t init_count;  // writers only
    // Set from signal context, so a lock-free byte.
    std::atomic<std::uint8_t> reload_pending;
    std::int32_t module_count;    // changed under the table's write lock
    std::uint8_t config_invalid;  // likewise
};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

// Hidden: the logging call then reads it directly, not through the GOT.
__attribute__((visibility("hidden"))) extern library_state g_state;

extern pthread_mutex_t g_writer_mutex;
extern pthread_rwlock_t g_table_lock;
// Held while the line writer converts a time: the C library's conversion
// takes a lock of its own, so fork must wait for it.
extern pthread_mutex_t g_stamp_mutex;

struct writer_guard {
    writer_guard() noexcept { pthread_mutex_lock(&g_writer_mutex); }
    ~writer_guard() { pthread_mutex_unlock(&g_writer_mutex); }
    writer_guard(const writer_guard &) = delete;
    writer_guard &operator=(const writer_guard &) = delete;
};

struct table_read_guard {
    table_read_guard() noexcept { pthread_rwlock_rdlock(&g_table_lock); }
    ~table_read_guard() { pthread_rwlock_unlock(&g_table_lock); }
    table_read_guard(const table_read_guard &) = delete;
    table_read_guard &operator=(const table_read_guard &) = delete;
};

// Taken by writers only, for the moment of the swap.
struct table_write_guard {
    table_write_guard() noexcept { pthread_rwlock_wrlock(&g_table_lock); }
    ~table_write_guard() { pthread_rwlock_unlock(&g_table_lock); }
    table_write_guard(const table_write_guard &) = delete;
    table_write_guard &operator=(const table_write_guard &) = delete;
};

// Installs the fork handlers, once per process.
void install_fork_handlers() noexcept;

// The reload a SIGUSR2 asked for, done with `load` by the first logging call
// that sees the request; other threads that saw it wait here until it is
// done, so no call made after the signal is routed by the old table. The
// loader is handed in so that this state does not depend on it.
void take_pending_reload(void (*load)() noexcept) noexcept;

}  // namespace kestav
