// The process's ids, read once and again at each load.
#include "trust/process_ids.h"

#include <atomic>
#include <sys/auxv.h>
#include <unistd.h>

namespace kestav {

namespace {

// Each a word of its own: a load may read them again while calls read them.
std::atomic<bool> g_read{false};
std::atomic<bool> g_secure{false};
std::atomic<uid_t> g_euid{0};
std::atomic<gid_t> g_egid{0};

}  // namespace

void read_process_ids() noexcept {
    g_secure.store(::getauxval(AT_SECURE) != 0, std::memory_order_relaxed);
    g_euid.store(::geteuid(), std::memory_order_relaxed);
    g_egid.store(::getegid(), std::memory_order_relaxed);
    g_read.store(true, std::memory_order_release);
}

process_ids current_ids() noexcept {
    if (!g_read.load(std::memory_order_acquire)) read_process_ids();
    return {g_secure.load(std::memory_order_relaxed), g_euid.load(std::memory_order_relaxed),
            g_egid.load(std::memory_order_relaxed)};
}

}  // namespace kestav
