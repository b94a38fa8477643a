// The library's process-wide state and the locks that guard it. Not installed.
//
// Who may change what: the writers (kestav_init, kestav_uninit and loads) run
// one at a time under writer_guard. They build a new table aside and swap it
// in under the write side of the table lock; the logging call reads the table
// under its read side, and its drop test reads only the published index (see
// routing.h), without any lock.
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

// The reload a SIGUSR2 asked for, done by the first logging call that sees
// the request; other threads that saw it wait here until it is done, so no
// call made after the signal is routed by the old table.
void take_pending_reload() noexcept;

}  // namespace kestav
