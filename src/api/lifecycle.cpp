// Counted initialisation and release, the SIGUSR2 reload request and the
// program's own.
#include "core/state.h"

#include "config/config_loader.h"
#include "kestav.h"
#include "line/time_stamp.h"
#include "sinks/socket_cache.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace kestav {

namespace {

// Async-signal-safe: only the count, nothing else (rule 3 in state.h).
void count_reload_request() noexcept {
    g_state.reload_pending.fetch_add(1, std::memory_order_release);
    decisions_changed();
}

void on_sigusr2(int) { count_reload_request(); }

void *handler_of(const struct sigaction &sa) {
    return (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(sa.sa_sigaction)
                                      : reinterpret_cast<void *>(sa.sa_handler);
}

// SIGUSR2 becomes the library's reload request, unless the program has a
// handler of its own. False, with the diagnostic in out, when it cannot.
bool take_over_sigusr2(diagnostic_buffer &out) noexcept {
    struct sigaction current {};
    if (sigaction(SIGUSR2, nullptr, &current) != 0) {
        out.add_error("\nkestav_init*** first sigaction", errno);
        return false;
    }
    void *handler = handler_of(current);
    // Our own handler is still there after a final release: take it back.
    if (handler != reinterpret_cast<void *>(&on_sigusr2)) {
        if (reinterpret_cast<std::uintptr_t>(handler) > 1) {
            out.add("\nkestav_init*** SIGUSR2 is already used");
            return false;
        }
        struct sigaction sa {};
        sa.sa_handler = &on_sigusr2;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART: a reload request must not make the host's blocking calls fail with EINTR.
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGUSR2, &sa, nullptr) != 0) {
            out.add_error("\nkestav_init*** second sigaction", errno);
            return false;
        }
    }
    return true;
}

enum class reload_signal { taken_over, left_alone };

// kestav_init and kestav_init_no_signal under the writer's lock; their
// diagnostics are written after it.
std::int32_t init_under_lock(reload_signal signal, diagnostic_buffer &out) noexcept {
    const writer_guard writing;
    if (g_state.init_count != 0) {
        ++g_state.init_count;
        return 0;
    }
    if (signal == reload_signal::taken_over && !take_over_sigusr2(out)) return -1;
    load_serving_requests(load_config, out);
    read_time_zone();
    g_state.init_count = 1;
    return 0;
}

std::int32_t init(reload_signal signal) noexcept {
    const cancellation_off cancellation;
    diagnostic_buffer out;
    const std::int32_t result = init_under_lock(signal, out);
    out.write_out();
    return result;
}

// kestav_uninit under the writer's lock; its diagnostics are written after it.
void uninit_under_lock(diagnostic_buffer &out) noexcept {
    const writer_guard writing;
    if (g_state.init_count == 0) return;
    if (--g_state.init_count != 0) return;
    release_table(out);
    // Once: a count that never comes back stays so.
    static bool said;
    if (!close_sockets() && !said) {
        said = true;
        out.add_formatted("\nkestav_uninit*** system logger sends still under way after %ld s: "
                          "their sockets are left open\n",
                          sender_wait_ms / 1000);
    }
}

}  // namespace

}  // namespace kestav

using kestav::g_state;

extern "C" {

KESTAV_API std::int32_t kestav_init(void) {
    return kestav::init(kestav::reload_signal::taken_over);
}

KESTAV_API std::int32_t kestav_init_no_signal(void) {
    return kestav::init(kestav::reload_signal::left_alone);
}

KESTAV_API void kestav_request_reload(void) { kestav::count_reload_request(); }

KESTAV_API std::int32_t kestav_uninit(void) {
    const kestav::cancellation_off cancellation;
    kestav::diagnostic_buffer out;
    kestav::uninit_under_lock(out);
    out.write_out();
    return 0;
}

}  // extern "C"
