// Counted initialisation and release, the SIGUSR2 reload request, and the
// locks' behaviour across fork.
#include "state.h"

#include "config_loader.h"
#include "kestav.h"
#include "line_writer.h"

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace kestav {

library_state g_state;
pthread_mutex_t g_writer_mutex = PTHREAD_MUTEX_INITIALIZER;
// Writers first: threads that keep logging must not hold a reload off.
pthread_rwlock_t g_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

namespace {

void on_sigusr2(int) {
    // Async-signal context: only the flag, nothing else.
    g_state.reload_pending.store(1, std::memory_order_relaxed);
}

void *handler_of(const struct sigaction &sa) {
    return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(sa.sa_sigaction)
                                      : reinterpret_cast<void *>(sa.sa_handler);
}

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

void install_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void take_pending_reload() noexcept {
    const writer_guard writing;
    // Another thread may have done it while this one waited.
    if (g_state.reload_pending.load(std::memory_order_relaxed) == 0) return;
    load_config();
    // Cleared after the load: a signal that arrives meanwhile needs no second load.
    g_state.reload_pending.store(0, std::memory_order_relaxed);
}

}  // namespace kestav

using kestav::g_state;

extern "C" {

KESTAV_API std::int32_t kestav_init(void) {
    pthread_once(&kestav::fork_handlers_once, kestav::install_fork_handlers);
    const kestav::writer_guard writing;
    if (g_state.init_count != 0) {
        ++g_state.init_count;
        return 0;
    }
    struct sigaction current {};
    if (sigaction(SIGUSR2, nullptr, &current) != 0) {
        std::perror("\nkestav_init*** first sigaction");
        return -1;
    }
    void *handler = kestav::handler_of(current);
    // Our own handler is still there after a final release: take it back.
    if (handler != reinterpret_cast<void *>(&kestav::on_sigusr2)) {
        if (reinterpret_cast<std::uintptr_t>(handler) > 1) {
            std::fputs("\nkestav_init*** SIGUSR2 is already used", stderr);
            return -1;
        }
        struct sigaction sa {};
        sa.sa_handler = &kestav::on_sigusr2;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART: a reload request must not make the host's blocking calls fail with EINTR.
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR2, &sa, nullptr) != 0) {
            std::perror("\nkestav_init*** second sigaction");
            return -1;
        }
    }
    kestav::load_config();
    g_state.init_count = 1;
    return 0;
}

KESTAV_API std::int32_t kestav_uninit(void) {
    const kestav::writer_guard writing;
    if (g_state.init_count == 0) return 0;
    if (--g_state.init_count != 0) return 0;
    kestav::release_table();
    return 0;
}

}  // extern "C"
