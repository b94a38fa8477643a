// The process-wide state, its locks, their behaviour across fork, and the
// pending reload.
#include "state.h"

namespace kestav {

library_state g_state;
pthread_mutex_t g_writer_mutex = PTHREAD_MUTEX_INITIALIZER;
// Writers first: threads that keep logging must not hold a reload off.
pthread_rwlock_t g_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_mutex_t g_stamp_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// A child forked while another thread held a lock must not inherit it held:
// fork waits until no writer is at work, no call is deciding and no time is
// being converted, and the child starts with fresh locks (its thread is not
// the one that took them).
void before_fork() {
    pthread_mutex_lock(&g_writer_mutex);
    pthread_rwlock_wrlock(&g_table_lock);
    pthread_mutex_lock(&g_stamp_mutex);
}

void after_fork_in_parent() {
    pthread_mutex_unlock(&g_stamp_mutex);
    pthread_rwlock_unlock(&g_table_lock);
    pthread_mutex_unlock(&g_writer_mutex);
}

void after_fork_in_child() {
    g_stamp_mutex = PTHREAD_MUTEX_INITIALIZER;
    g_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    g_writer_mutex = PTHREAD_MUTEX_INITIALIZER;
}

pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void install_fork_handlers() noexcept { pthread_once(&fork_handlers_once, register_fork_handlers); }

void take_pending_reload(void (*load)() noexcept) noexcept {
    const writer_guard writing;
    // Another thread may have done it while this one waited.
    if (g_state.reload_pending.load(std::memory_order_relaxed) == 0) return;
    load();
    // Cleared after the load: a signal that arrives meanwhile needs no second load.
    g_state.reload_pending.store(0, std::memory_order_relaxed);
}

}  // namespace kestav
