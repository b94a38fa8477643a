// Counted initialisation and release, and the SIGUSR2 reload request.
#include "state.h"

#include "config_loader.h"
#include "kestav.h"
#include "system_logger_sink.h"

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace kestav {

namespace {

void on_sigusr2(int) {
    // Async-signal context: only the flag, nothing else.
    g_state.reload_pending.store(1, std::memory_order_relaxed);
}

void *handler_of(const struct sigaction &sa) {
    return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(sa.sa_sigaction)
                                      : reinterpret_cast<void *>(sa.sa_handler);
}

}  // namespace

}  // namespace kestav

using kestav::g_state;

extern "C" {

KESTAV_API std::int32_t kestav_init(void) {
    kestav::install_fork_handlers();
    kestav::prepare_system_logger();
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
    kestav::close_system_logger();
    return 0;
}

}  // extern "C"
