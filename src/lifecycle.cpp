// Counted initialisation and release, and the SIGUSR2 reload request.
#include "state.h"

#include "config_loader.h"
#include "kestav.h"
#include "system_logger_sink.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace kestav {

namespace {

void on_sigusr2(int) {
    // Async-signal context: only the count, nothing else (rule 3 in state.h).
    g_state.reload_pending.fetch_add(1, std::memory_order_release);
}

void *handler_of(const struct sigaction &sa) {
    return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(sa.sa_sigaction)
                                      : reinterpret_cast<void *>(sa.sa_handler);
}

// kestav_init under the writer's lock; its diagnostics are written after it.
std::int32_t init_under_lock(diagnostic_buffer &out) noexcept {
    const writer_guard writing;
    if (g_state.init_count != 0) {
        ++g_state.init_count;
        return 0;
    }
    struct sigaction current {};
    if (sigaction(SIGUSR2, nullptr, &current) != 0) {
        out.add_error("\nkestav_init*** first sigaction", errno);
        return -1;
    }
    void *handler = handler_of(current);
    // Our own handler is still there after a final release: take it back.
    if (handler != reinterpret_cast<void *>(&on_sigusr2)) {
        if (reinterpret_cast<std::uintptr_t>(handler) > 1) {
            out.add("\nkestav_init*** SIGUSR2 is already used");
            return -1;
        }
        struct sigaction sa {};
        sa.sa_handler = &on_sigusr2;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART: a reload request must not make the host's blocking calls fail with EINTR.
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR2, &sa, nullptr) != 0) {
            out.add_error("\nkestav_init*** second sigaction", errno);
            return -1;
        }
    }
    load_serving_requests(load_config, out);
    g_state.init_count = 1;
    return 0;
}

}  // namespace

}  // namespace kestav

using kestav::g_state;

extern "C" {

KESTAV_API std::int32_t kestav_init(void) {
    const kestav::cancellation_off cancellation;
    kestav::diagnostic_buffer out;
    const std::int32_t result = kestav::init_under_lock(out);
    out.write_out();
    return result;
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
